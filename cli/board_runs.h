#ifndef CLI_BOARD_RUNS_H
#define CLI_BOARD_RUNS_H

// A command on several boards: one request per board, in the order named,
// each board's outcome (done, failed with its reason, not tried) and a
// summary line.

#include <functional>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/json.h"
#include "cli/options.h"

namespace tavo {

// One request on names.
using BoardRequest = std::function<Reply(const std::vector<std::string>& names)>;

enum class BoardState { Done, Failed, NotTried };

struct BoardOutcome {
  std::string ap;
  BoardState state = BoardState::NotTried;
  Failure failure;   // when failed
  std::string note;  // when done without a change
  std::vector<std::string> messages;
};

// One request per board (o names at least one). With several, check first
// looks at all names, as the agent does before it acts on any (null: no
// check), and the run stops at the first failure unless -k was given.
// Prints the failures on stderr, and for several boards each outcome and
// the summary (with --json, the outcomes for any number); returns the exit
// status.
int runOnBoards(const Options& o, const BoardRequest& request, const BoardRequest& check);

// Each outcome on a line of stdout, then the summary ("VERB: N done, N
// failed, N not tried"); nothing with -q.
void printOutcomes(const Options& o, const std::vector<BoardOutcome>& outcomes);
// {"results": [{"ap_id", "outcome", "note", "messages", "error"}], "summary"}.
nlohmann::ordered_json outcomesJson(const std::vector<BoardOutcome>& outcomes);

}  // namespace tavo

#endif
