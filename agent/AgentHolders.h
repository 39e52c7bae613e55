#ifndef AGENT_HOLDERS_H
#define AGENT_HOLDERS_H

// Who holds which session: the peer that was granted it, its command line
// as /proc showed it then, and the operation it is running. What a person
// asks "why is this board busy?" with (rapcm sessions, held_by in list).
//
// Answered to any peer that reaches the agent, so the answer depends on who
// asks: root, the agent's own user and the holder see the holder's pid and
// command; others see only that the session is held and by which user.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoThreadAnnotations.h"

// The sessions query (AGENT_OP_SESSIONS, AgentProtocol.h): the request
// carries "domain" int32 (-1 all); the reply, besides its result, the
// sessions held in "sessions" text (agentPackHolders).
#define AGENT_KEY_SESSIONS "sessions"

namespace tavo {

struct AgentSession;

struct AgentHolder {
  unsigned domain = 0;
  uint32_t session = 0;
  uid_t uid = uid_t(-1);
  std::string user;
  pid_t pid = 0;          // 0 when hidden from the asker or unknown
  std::string command;    // "" when hidden or unknown
  std::string operation;  // "" while none runs: list, configure, ...
  std::vector<std::string> boards;
  int64_t since = 0;         // seconds since the epoch the session was granted
  int64_t workingSince = 0;  // and the operation started, 0 without one
  std::string via;           // the remote host it came through, "" when local
};

class AgentHolders {
 public:
  void open(const AgentSession& session, const ucred& peer);
  // A session of a remote host's link: no local user or process.
  void openRemote(const AgentSession& session, const std::string& via);
  void working(const AgentSession& session, const std::string& operation, const AgentApIds& boards);
  void idle(const AgentSession& session);
  void close(const AgentSession& session);

  // The sessions of domain (all for -1) as asker may see them, in domain
  // and session order.
  std::vector<AgentHolder> list(int domain, const ucred& asker);

 private:
  TavoMutex mu_;
  std::map<std::pair<unsigned, uint32_t>, AgentHolder> held_ GUARDED_BY(mu_);
};

// The wire form of a list: one line per holder, fields separated by tabs
// (domain, session, uid, user, pid, command, operation, boards separated by
// spaces, since, workingSince, via); tabs and line feeds inside a field are
// sent as spaces. Parsing skips lines that are not whole.
std::string agentPackHolders(const std::vector<AgentHolder>& holders);
std::vector<AgentHolder> agentUnpackHolders(const std::string& text);

}  // namespace tavo

#endif
