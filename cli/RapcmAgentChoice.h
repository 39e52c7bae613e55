#ifndef RAPCM_AGENT_CHOICE_H
#define RAPCM_AGENT_CHOICE_H

// Which agent serves this command: the one listening at the agent socket
// (rapcm-agentd), or else an embedded one that this process starts and
// serves until it ends.

#include <string>

#include "RapcmEmbedded.h"
#include "RapcmServeLock.h"

// After rapcmPrepareRuntimeRoot. Waits for another rapcm command that
// serves the root itself to finish, saying so on stderr. False with a
// one-line reason when no agent can be had.
bool rapcmUseAgent(RapcmServeLock& lock, RapcmEmbeddedAgent& embedded, std::string& why);

#endif
