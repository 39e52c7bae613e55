#ifndef CLI_DESIRED_APPLY_H
#define CLI_DESIRED_APPLY_H

// Making a plan's moves, board by board, and the JSON both rapcm and the
// Python module give for a plan and for its outcome.

#include <functional>
#include <string>
#include <vector>

#include <tavo/rapcm_types.h>
#include "cli/board_runs.h"
#include "cli/desired_state.h"
#include "cli/json.h"

namespace tavo {

// One move as a request to the agent (assign and unassign: a board event),
// with the caller's confirm and message records. The reply's messages are
// left to the caller, whose message routine sees them.
Reply runMove(const std::string& ap, const Move& move, rapcm_confirm* confirm, rapcm_msg* message);

// Makes one move; the caller chooses its confirm and collects messages.
using MoveRunner = std::function<Reply(const std::string& ap, const Move& move)>;

// Each board's moves in order, board after board in the plan's order. A
// board fails at its first failed move, or at once when it cannot get
// there; the run stops there unless keepGoing. Boards without moves are
// done with the note "no change". Fills each outcome and returns the exit
// status of the first failure (0 when none). Nothing is asked of the agent
// when the plan has no changes.
int applyPlan(const Plan& plan, bool keepGoing, const MoveRunner& run, std::vector<BoardOutcome>& outcomes);

// {"changes": bool, "boards": [{"ap_id", "domain", "domain_letter", "moves":
// [{"action", "domain", "domain_letter", "from", "to"}], "blocked": {} or
// {"code", "message"}}]}; the boards without moves and blocks are left out.
nlohmann::ordered_json planJson(const Plan& plan);

// One line per move ("SB9: assign to domain D", "SB9: connect (disconnected
// -> connected)") and per board that cannot get there; "no changes" when
// there is nothing to do.
std::vector<std::string> planLines(const Plan& plan);

}  // namespace tavo

#endif
