#ifndef CLI_AGENT_CHOICE_H
#define CLI_AGENT_CHOICE_H

// Which agent serves this command: the one listening at the agent socket
// (rapcm-agentd, or a monitor that serves the root), or else, where no real
// agent is expected, an embedded one that this process starts and serves
// until it ends.

#include <sys/types.h>

#include <string>

#include "base/Status.h"

#include "runtime/serve_lock.h"
#include "runtime/served_platform.h"

namespace tavo {

// --agent / TAVO_AGENT.
enum class AgentMode { Auto, Daemon, Embedded };

struct AgentChoice {
  AgentMode mode = AgentMode::Auto;
  std::string askedBy;   // "--agent=daemon", "TAVO_AGENT=daemon"; "" for Auto
  std::string what;      // what this command does, for whoever waits for it ("configure SB4")
  int waitSeconds = -1;  // --wait: how long to wait for another command; -1 for ever
};

// "daemon", "embedded" or "auto"; false for anything else.
bool parseAgentMode(const std::string& text, AgentMode& mode);

// Before prepareRuntimeRoot: ECONNREFUSED when root is the system's root,
// missing, and no simulated platform was asked for: no agent can serve it,
// and one made here would stand in the way of the service's own.
Status systemRootUsable(const std::string& root, const AgentChoice& request);

// After prepareRuntimeRoot. Waits for another rapcm command that serves
// the root itself to finish, saying so on stderr. role names this process
// in the lock when it serves the root (RAPCM_ROLE_EMBEDDED, or
// RAPCM_ROLE_MONITOR to serve other commands too). When no agent can be
// had, an errno value with a one-line message: ECONNREFUSED when no agent
// serves a root where one is expected, ETIMEDOUT when --wait ran out, EBUSY
// when another server holds a root that --agent=embedded asked to serve,
// EACCES or EPERM when not allowed to serve or lock the root.
Status useAgent(ServeLock& lock, ServedPlatform& embedded, const char* role, const AgentChoice& request);

// The process that serves the agent when another one does (the daemon or
// a monitor, as the serve lock names it); 0 when this process serves it or
// the server is not known.
pid_t agentServerPid();

// Which agent a command would reach under the default root, for people:
// "rapcm-agentd 77 (relay to HOST)", "rapcm-monitor 80 (...)", the
// embedded one, or why a command would fail. Creates nothing.
std::string agentInUse(const AgentChoice& request);

}  // namespace tavo

#endif
