#ifndef CLI_BOARD_EVENTS_H
#define CLI_BOARD_EVENTS_H

// Assign and unassign go to the HKB service as board events; the agent
// can say beforehand whether it would take them, and why not.

#include <string>
#include <vector>

#include "cli/failure.h"

namespace tavo {

// The agent's check ("check-assign", "check-unassign") of function on names
// in domain: its status and words; RAPCM_NOTSUPP from an agent without it.
Reply checkBoardEvents(int domain, const std::string& function, const std::vector<std::string>& names);

// The HKB service tells its reasons only to its log: after a refused board
// event, the agent's check says why, and its refusal becomes r's cause.
void explainBoardEventRefusal(int domain, const std::string& function, const std::vector<std::string>& names, Reply& r);

}  // namespace tavo

#endif
