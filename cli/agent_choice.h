#ifndef CLI_AGENT_CHOICE_H
#define CLI_AGENT_CHOICE_H

// Which agent serves this command: the one listening at the agent socket
// (rapcm-agentd), or else an embedded one that this process starts and
// serves until it ends.

#include <sys/types.h>

#include <string>

#include "base/Status.h"
#include "runtime/serve_lock.h"
#include "runtime/served_platform.h"

namespace tavo {

// After prepareRuntimeRoot. Waits for another rapcm command that
// serves the root itself to finish, saying so on stderr. role names this
// process in the lock when it serves the root (RAPCM_ROLE_EMBEDDED, or
// RAPCM_ROLE_MONITOR to serve other commands too). When no agent can be
// had, an errno value (EACCES, EPERM: not allowed to serve or lock the
// root) with a one-line message.
Status useAgent(ServeLock& lock, ServedPlatform& embedded, const char* role);

// The process that serves the agent when another one does (the daemon or
// a monitor, as the serve lock names it); 0 when this process serves it or
// the server is not known.
pid_t agentServerPid();

// Which agent a command would reach under the default root, for people:
// "rapcm-agentd 77 (relay to HOST)", "rapcm-agentd 77 (simulated platform)",
// or the embedded one when nothing serves the root. Creates nothing.
std::string agentInUse();

}  // namespace tavo

#endif
