#ifndef CLI_AGENT_CHOICE_H
#define CLI_AGENT_CHOICE_H

// Which agent serves this command: the one listening at the agent socket
// (rapcm-agentd), or else an embedded one that this process starts and
// serves until it ends.

#include <string>

#include "served_platform.h"
#include "serve_lock.h"

// After prepareRuntimeRoot. Waits for another rapcm command that
// serves the root itself to finish, saying so on stderr. False with a
// one-line reason when no agent can be had.
bool useAgent(ServeLock& lock, ServedPlatform& embedded, std::string& why);

// Which agent a command would reach under the default root, for people:
// "rapcm-agentd 77 (relay to HOST)", "rapcm-agentd 77 (simulated platform)",
// or the embedded one when nothing serves the root. Creates nothing.
std::string agentInUse();

#endif
