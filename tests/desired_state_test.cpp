// The desired-state document and the plan from the boards as they are to
// it: which moves, in which order, and why a board cannot get there. The
// platform is a table of boards here; the requests are tested through
// rapcm and the Python module against the daemon.

#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <tavo/rapcm.h>
#include "cli/desired_apply.h"
#include "cli/desired_state.h"
#include "cli/exit_status.h"

namespace tavo {
namespace {

// Value initialization zeroes the whole record first, so fields not set here read as zero. It also
// keeps the name terminated, because strncpy copies at most one byte less than the array holds and
// may leave the last byte untouched.
OwnedBoard boardAt(const char* name, int domain, int r, int o, int cond = RAPCM_COND_OK, bool busy = false) {
  OwnedBoard b{};
  b.domain = domain;
  strncpy(b.data.ap_log_id, name, sizeof b.data.ap_log_id - 1);
  b.data.ap_r_state = r;
  b.data.ap_o_state = o;
  b.data.ap_cond = cond;
  b.data.ap_busy = busy;
  return b;
}

// The expected plans below depend on these rows, so changing one can change several cases. Domains
// are numbers here and may be letters in the documents, with A as 0: SB3 in domain 3 already
// satisfies "D", while SB8 in domain 5 is reported as belonging to F. SB99 must stay out of the
// table, since a case relies on it not being found.
const std::vector<OwnedBoard> kPlatform = {
    boardAt("SB3", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_CONFIGURED),
    boardAt("SB4", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_UNCONFIGURED),
    boardAt("SB5", 3, RAPCM_STAT_DISCONNECTED, RAPCM_STAT_UNCONFIGURED),
    boardAt("SB6", 3, RAPCM_STAT_EMPTY, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_UNKNOWN),
    boardAt("SB7", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_FAILING),
    boardAt("SB8", 5, RAPCM_STAT_CONNECTED, RAPCM_STAT_CONFIGURED),
    boardAt("SB9", OWNER_NONE, RAPCM_STAT_DISCONNECTED, RAPCM_STAT_UNCONFIGURED),
    boardAt("SB12", OWNER_NONE, RAPCM_STAT_EMPTY, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_UNKNOWN),
    boardAt("IO3", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_CONFIGURED, RAPCM_COND_OK, /*busy=*/true),
};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
// function that returns one. A refused document therefore marks the test failed, prints the
// parser's reason and carries on with whatever is in the list.
std::vector<DesiredBoard> parsed(const std::string& text) {
  std::vector<DesiredBoard> out;
  std::string why;
  EXPECT_TRUE(parseDesiredState(text, out, why)) << why;
  return out;
}

// The moves as "ACTION@DOMAIN", or "blocked EXIT: why".
std::vector<std::string> movesOf(const std::string& board) {
  // The argument is a single entry, wrapped here into a full document. For example, SB9 with
  // domain "b" becomes a list of one board, and its plan comes back as "assign@1".
  Plan plan = planFrom(parsed("{\"boards\": [" + board + "]}"), kPlatform);
  EXPECT_EQ(plan.boards.size(), 1u);
  std::vector<std::string> out;
  const BoardPlan& p = plan.boards[0];
  // A blocked board yields only its exit status and reason, so a case expecting "blocked" compares
  // nothing about moves the plan might also hold.
  if (p.blockedExit != 0) return {"blocked " + std::to_string(p.blockedExit) + ": " + p.blocked};
  // The domain printed is the one the move carries, not the one the document asks for: giving SB3
  // up to "none" ends in "unassign@3", naming the owner that loses it.
  for (const Move& m : p.moves) out.push_back(std::string(moveName(m.kind)) + "@" + std::to_string(m.domain));
  return out;
}

// An empty list of moves means the board needs nothing. A blocked board is expected as one string
// in the same list, which lets both kinds of case share one comparison.
struct PlanCase {
  const char* board;
  std::vector<std::string> moves;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. It makes a failing case show its JSON entry rather than a dump of the struct's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.board; }

class PlanMoves : public testing::TestWithParam<PlanCase> {};

// Comparing whole vectors checks the order as well as the set of moves, so "configure@3" ahead of
// "connect@3" fails.
TEST_P(PlanMoves, InAnOrderThatWorks) { EXPECT_EQ(movesOf(GetParam().board), GetParam().moves); }

INSTANTIATE_TEST_SUITE_P(
    DesiredState, PlanMoves,
    testing::Values(
        // Already there, stated or left as it is: nothing to do.
        PlanCase{R"({"ap_id": "SB3", "domain": "D", "receptacle": "connected", "occupant": "configured"})", {}},
        PlanCase{R"({"ap_id": "sb3", "domain": 3})", {}}, PlanCase{R"({"ap_id": "SB9", "domain": "none"})", {}},
        PlanCase{R"({"ap_id": "SB6", "domain": "D"})", {}},
        // A disconnected board to be configured is connected first.
        PlanCase{R"({"ap_id": "SB5", "domain": "D", "occupant": "configured"})", {"connect@3", "configure@3"}},
        // The assignment comes before the moves that need it.
        PlanCase{R"({"ap_id": "SB9", "domain": "D", "occupant": "configured"})",
                 {"assign@3", "connect@3", "configure@3"}},
        PlanCase{R"({"ap_id": "SB9", "domain": "b"})", {"assign@1"}},
        // A configured board is unconfigured before it is disconnected or
        // given up, and given up last.
        PlanCase{R"({"ap_id": "SB3", "domain": "D", "receptacle": "disconnected"})", {"unconfigure@3", "disconnect@3"}},
        PlanCase{R"({"ap_id": "SB3", "domain": "none"})", {"unconfigure@3", "unassign@3"}},
        PlanCase{R"({"ap_id": "SB3", "domain": "-", "receptacle": "disconnected"})",
                 {"unconfigure@3", "disconnect@3", "unassign@3"}},
        PlanCase{R"({"ap_id": "SB4", "domain": "D", "receptacle": "disconnected"})", {"disconnect@3"}},
        // Boards that cannot get there, with the exit status apply gives.
        PlanCase{R"({"ap_id": "SB6", "domain": "D", "occupant": "configured"})",
                 {"blocked 1: the receptacle is empty"}},
        PlanCase{R"({"ap_id": "SB12", "domain": "D", "receptacle": "connected"})",
                 {"blocked 1: the receptacle is empty"}},
        PlanCase{R"({"ap_id": "SB7", "domain": "D", "occupant": "configured"})",
                 {"blocked 1: its condition is failing"}},
        PlanCase{R"({"ap_id": "SB8", "domain": "D"})", {"blocked 5: it belongs to domain F"}},
        PlanCase{R"({"ap_id": "SB99", "domain": "D"})", {"blocked 5: no such attachment point"}},
        PlanCase{R"({"ap_id": "SB4", "domain": "D", "receptacle": "disconnected", "occupant": "configured"})",
                 {"blocked 5: a disconnected board cannot be configured"}},
        PlanCase{R"({"ap_id": "SB9", "domain": "none", "receptacle": "connected"})",
                 {"blocked 5: no domain owns it: assign it to a domain to change its state"}},
        PlanCase{R"({"ap_id": "SB9", "domain": "none", "occupant": "configured"})",
                 {"blocked 5: a board no domain owns cannot be configured"}},
        PlanCase{R"({"ap_id": "IO3", "domain": "D", "occupant": "unconfigured"})",
                 {"blocked 4: busy with another operation"}},
        // A busy board that needs nothing is no obstacle.
        PlanCase{R"({"ap_id": "IO3", "domain": "D"})", {}}));

// The reason is matched in full, not as a substring, so rewording a parser message means changing
// its case here too.
struct BadDocument {
  const char* text;
  const char* why;
};

void PrintTo(const BadDocument& d, std::ostream* os) { *os << d.text; }

class BadDocuments : public testing::TestWithParam<BadDocument> {};

// Only the refusal and its reason are checked; what the list holds after a refused parse is left
// open.
TEST_P(BadDocuments, AreRefusedNamingTheEntry) {
  std::vector<DesiredBoard> out;
  std::string why;
  EXPECT_FALSE(parseDesiredState(GetParam().text, out, why));
  EXPECT_EQ(why, GetParam().why);
}

// Entries are counted from zero in the messages, so the second of two boards is boards[1]. Domain
// 18 is the first number past the accepted 0-17. The last case spells the same board in two cases,
// "SB3" and "sb3", and it still counts as a duplicate.
INSTANTIATE_TEST_SUITE_P(
    DesiredState, BadDocuments,
    testing::Values(BadDocument{"", "not a JSON document"},
                    BadDocument{"[]", "the document must be an object with \"boards\""},
                    BadDocument{"{}", "\"boards\" must be a list"},
                    BadDocument{R"({"boards": [], "schema_version": 2})", "schema_version must be 1"},
                    BadDocument{R"({"boards": [], "board": []})", "unknown key \"board\" (schema_version, boards)"},
                    BadDocument{R"({"boards": [7]})", "boards[0]: not an object"},
                    BadDocument{R"({"boards": [{"domain": 3}]})", "boards[0]: no ap_id"},
                    BadDocument{R"({"boards": [{"ap_id": "SB3"}]})",
                                "boards[0] (SB3): no domain (the owner it should have, or \"none\")"},
                    BadDocument{R"({"boards": [{"ap_id": "SB3", "domain": 18}]})",
                                "boards[0]: domain must be 0-17, a letter A-R or \"none\""},
                    BadDocument{R"({"boards": [{"ap_id": "SB3", "domain": "D", "receptacle": "on"}]})",
                                "boards[0]: receptacle must be \"connected\" or \"disconnected\""},
                    BadDocument{R"({"boards": [{"ap_id": "SB3", "domain": "D", "occupant": null}]})",
                                "boards[0]: occupant must be \"configured\" or \"unconfigured\""},
                    // A typo must not pass for "leave it as it is".
                    BadDocument{R"({"boards": [{"ap_id": "SB3", "domain": "D", "ocupant": "configured"}]})",
                                "boards[0]: unknown key \"ocupant\" (ap_id, domain, receptacle, occupant)"},
                    BadDocument{R"({"boards": [{"ap_id": "SB3", "domain": 3}, {"ap_id": "sb3", "domain": 3}]})",
                                "boards[1]: SB3 is named twice"}));

// What apply does with a plan, through a runner that records the moves and
// fails the ones it is told to.
struct Recorder {
  // Attempts, not successes: a move is recorded before its result is decided, so one told to fail
  // appears here as well.
  std::vector<std::string> made;
  // Compared with the whole "move board" string, so failing "connect SB5" leaves "configure SB5"
  // alone. Left empty it matches nothing, because the built string has at least a space in it.
  std::string failOn;  // "configure SB4"
  Reply operator()(const std::string& ap, const Move& m) {
    std::string what = std::string(moveName(m.kind)) + " " + ap;
    made.push_back(what);
    // A reply left as constructed counts as success to applyPlan.
    Reply r;
    if (what == failOn) {
      r.status = RAPCM_BUSY;
      r.text = ap + ": busy with another operation";
    }
    return r;
  }
};

// Against kPlatform these plan as connect and configure for SB5, blocked for SB6 because its
// receptacle is empty, and a lone assign for SB9. The blocked board sits in the middle so that the
// tests can tell stopping there from going on to SB9.
const char* kThreeBoards = R"({"boards": [
  {"ap_id": "SB5", "domain": "D", "occupant": "configured"},
  {"ap_id": "SB6", "domain": "D", "occupant": "configured"},
  {"ap_id": "SB9", "domain": "D"}]})";

// SB6 is found blocked only when its turn comes: SB5's moves have already been made and are not
// undone. The size is asserted before indexing, since boards that were not tried must still have
// an outcome.
TEST(DesiredStateApply, StopsAtTheFirstBoardThatCannotGetThere) {
  Plan plan = planFrom(parsed(kThreeBoards), kPlatform);
  Recorder rec;
  std::vector<BoardOutcome> out;
  // Passed by reference so that the moves are recorded in this object; a copy would leave rec.made
  // empty.
  EXPECT_EQ(applyPlan(plan, false, std::ref(rec), out), EXIT_OTHER);
  EXPECT_EQ(rec.made, (std::vector<std::string>{"connect SB5", "configure SB5"}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].state, BoardState::Done);
  EXPECT_EQ(out[1].state, BoardState::Failed);
  EXPECT_EQ(out[1].failure.agentText, "SB6: the receptacle is empty");
  EXPECT_EQ(out[2].state, BoardState::NotTried);
}

TEST(DesiredStateApply, KeepGoingRunsTheOthersAndAFailedMoveEndsItsBoard) {
  Plan plan = planFrom(parsed(kThreeBoards), kPlatform);
  Recorder rec;
  rec.failOn = "connect SB5";
  std::vector<BoardOutcome> out;
  // Two boards fail here, SB5 as busy and SB6 for its empty receptacle, and the status returned is
  // SB5's.
  EXPECT_EQ(applyPlan(plan, true, std::ref(rec), out), EXIT_BUSY);
  // SB5's configure is never tried after its connect failed.
  EXPECT_EQ(rec.made, (std::vector<std::string>{"connect SB5", "assign SB9"}));
  EXPECT_EQ(out[0].state, BoardState::Failed);
  // The reason joins the move's name to the text for the reply's status, and is separate from the
  // text the runner put in the reply.
  EXPECT_EQ(out[0].failure.reason, "connect: attachment point busy");
  EXPECT_EQ(out[1].state, BoardState::Failed);
  EXPECT_EQ(out[2].state, BoardState::Done);
}

// Covers both ways of holding still: SB3 already belongs to domain 3, and SB9 already has no
// owner.
TEST(DesiredStateApply, AStateThatHoldsMakesNoRequest) {
  Plan plan =
      planFrom(parsed(R"({"boards": [{"ap_id": "SB3", "domain": 3}, {"ap_id": "SB9", "domain": "none"}]})"), kPlatform);
  EXPECT_TRUE(plan.noChanges());
  EXPECT_EQ(planLines(plan), std::vector<std::string>{"no changes"});
  Recorder rec;
  std::vector<BoardOutcome> out;
  EXPECT_EQ(applyPlan(plan, false, std::ref(rec), out), 0);
  EXPECT_TRUE(rec.made.empty());
  EXPECT_EQ(out[0].note, "no change");
  // Boards that needed no move count as done in the summary, hence 2 although the runner was not
  // called.
  EXPECT_EQ(outcomesJson(out)["summary"]["done"], 2);
}

}  // namespace
}  // namespace tavo
