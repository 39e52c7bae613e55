#ifndef AGENT_SESSIONS_H
#define AGENT_SESSIONS_H

// Session numbers of every domain: the lowest free number is granted with a
// fresh token pair, and stays taken until released. Shared fairly: a member
// (any user but root and the server's own) holds at most kMemberShare of a
// domain's sessions and never takes its last free one, which stays for
// root and the server's user.

#include <sys/types.h>

#include <tavo/TavoPaths.h>
#include "agent/AgentHandler.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class AgentSessions {
 public:
  AgentSessions();
  static constexpr unsigned kMemberShare = 3;

  // 0 with session filled for a caller of uid; TAVO_PARAM_INVALID for a
  // domain out of range, TAVO_AGENT_SESSIONS_EXHAUSTED when no number of the
  // domain is free for uid. A number whose rendezvous name is free (or
  // uid's) is preferred; a stale name of a free number, which no session
  // holds, is removed before the number is granted. Logs its failures;
  // why (when not null) gets the reason for a caller to read.
  int grant(unsigned domain, uid_t uid, AgentSession& session, std::string* why = nullptr) EXCLUDES(mu_);
  void release(const AgentSession& session) EXCLUDES(mu_);

 private:
  TavoMutex mu_;
  bool taken_[TAVO_NUM_DOMAINS][TAVO_SESSIONS_PER_DOMAIN] GUARDED_BY(mu_);
  uid_t holder_[TAVO_NUM_DOMAINS][TAVO_SESSIONS_PER_DOMAIN] GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
