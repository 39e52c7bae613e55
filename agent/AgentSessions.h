#ifndef AGENT_SESSIONS_H
#define AGENT_SESSIONS_H

// Session numbers of every domain: the lowest free number is granted with a
// fresh token pair, and stays taken until released.

#include <tavo/TavoPaths.h>
#include "agent/AgentHandler.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class AgentSessions {
 public:
  AgentSessions();
  // 0 with session filled; TAVO_PARAM_INVALID for a domain out of range,
  // TAVO_AGENT_SESSIONS_EXHAUSTED when all numbers of the domain are taken.
  // Logs its failures.
  int grant(unsigned domain, AgentSession& session) EXCLUDES(mu_);
  void release(const AgentSession& session) EXCLUDES(mu_);

 private:
  TavoMutex mu_;
  bool taken_[TAVO_NUM_DOMAINS][TAVO_SESSIONS_PER_DOMAIN] GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
