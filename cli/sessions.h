#ifndef CLI_SESSIONS_H
#define CLI_SESSIONS_H

// rapcm sessions: who holds which of the agent's sessions, and what they
// run; and the holders behind the busy boards of rapcm list --json.

#include <string>
#include <vector>

#include "agent/AgentHolders.h"
#include "cli/json_out.h"
#include "cli/options.h"

namespace tavo {

int runSessions(const Verb& verb, const Options& opts);

// The sessions of domain (-1 all) as the agent lets this user see them.
// EXIT_OK, or an exit status with why.
int queryHolders(int domain, std::vector<AgentHolder>& holders, std::string& why);

// One holder as the JSON outputs show it; pid 0 and command "" when the
// agent did not tell them, operation "" and working_since 0 between
// operations.
Json holderJson(const AgentHolder& h);

}  // namespace tavo

#endif
