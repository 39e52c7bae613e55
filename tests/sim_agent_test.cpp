// The simulated agent driven in process through a recording AgentRequest.

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <libnvpair.h>

#include <tavo/TavoLog.h>
#include <tavo/rsrc_info.h>
#include "tests/sim_fixture.h"

namespace {

// Drives the simulated agent by direct calls, with no service or socket between test and agent. A
// test may first put a board into a chosen state with setBoard, then passes the agent a FakeCall,
// which answers confirmations and records questions, messages and error text. Afterwards it reads
// the board back through the platform, so both the reply and the stored state are checked. The
// tests lean on the default platform, where domain D holds SB3 to SB7, IO3 and IO4 in differing
// states. Within a test the steps share that state, so their order matters.
const SimReceptacle kEmpty = SimReceptacle::Empty;
const SimReceptacle kDisc = SimReceptacle::Disconnected;
const SimReceptacle kConn = SimReceptacle::Connected;
const SimOccupant kUnconf = SimOccupant::Unconfigured;
const SimOccupant kConf = SimOccupant::Configured;
const SimCondition kOk = SimCondition::Ok;
const SimCondition kUnknown = SimCondition::Unknown;
const SimCondition kFailing = SimCondition::Failing;

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> names(const std::vector<rapcm_list_data>& list) {
  std::vector<std::string> out;
  for (const rapcm_list_data& d : list) out.push_back(d.ap_log_id);
  return out;
}

// A missing key comes back as a marker text rather than a recorded failure, so the caller's
// comparison fails and prints which key was absent. The looked-up pointer belongs to the nvlist;
// returning a std::string copies the text, so it outlives the list.
std::string str(nvlist_t* nvl, const char* key) {
  char* v = nullptr;
  return nvlist_lookup_string(nvl, key, &v) == 0 ? v : "<missing " + std::string(key) + ">";
}
// Unlike str, a failed lookup is recorded here as a test failure. The test still carries on, with
// -1 as the value.
int32_t i32(nvlist_t* nvl, const char* key) {
  int32_t v = -1;
  EXPECT_EQ(nvlist_lookup_int32(nvl, key, &v), 0) << key;
  return v;
}
uint64_t u64(nvlist_t* nvl, const char* key) {
  uint64_t v = 0;
  EXPECT_EQ(nvlist_lookup_uint64(nvl, key, &v), 0) << key;
  return v;
}
// Works with the iterators that take null to begin, the previous element to go on, and return null
// at the end. The container may be a handle (ri_ap_next), an attachment point (ri_cpu_next) or a
// device (ri_client_next).
template <typename T, typename Next>
int count(T* container, Next next) {
  int n = 0;
  for (auto* e = next(container, nullptr); e; e = next(container, e)) ++n;
  return n;
}

using SimMoves = SimAgentTest;

// Each row forces SB4 into a full starting state, runs one command and compares the result code,
// the stored board, the question, the messages and the error text. Rows are independent because
// setBoard overwrites every field that they vary.
TEST_F(SimMoves, StateMachineTable) {
  struct Case {
    const char* label;
    int domain;
    SimReceptacle r;
    SimOccupant o;
    SimCondition c;
    bool busy;
    rapcm_cmd_t cmd;
    rapcm_err_t expect;
    SimReceptacle r2;  // afterwards (refusals: unchanged)
    SimOccupant o2;
    bool asks;  // a confirmation is asked
  } cases[] = {
      {"connect", kD, kDisc, kUnconf, kOk, false, RAPCM_CMD_CONNECT, RAPCM_OK, kConn, kUnconf, false},
      {"connect empty", kD, kEmpty, kUnconf, kUnknown, false, RAPCM_CMD_CONNECT, RAPCM_INSUFFICIENT_CONDITION, kEmpty,
       kUnconf, false},
      {"connect connected", kD, kConn, kUnconf, kOk, false, RAPCM_CMD_CONNECT, RAPCM_INSUFFICIENT_CONDITION, kConn,
       kUnconf, false},
      {"connect failing", kD, kDisc, kUnconf, kFailing, false, RAPCM_CMD_CONNECT, RAPCM_OK, kConn, kUnconf, false},
      {"disconnect", kD, kConn, kUnconf, kOk, false, RAPCM_CMD_DISCONNECT, RAPCM_OK, kDisc, kUnconf, true},
      {"disconnect configured", kD, kConn, kConf, kOk, false, RAPCM_CMD_DISCONNECT, RAPCM_INSUFFICIENT_CONDITION, kConn,
       kConf, false},
      {"disconnect disconnected", kD, kDisc, kUnconf, kOk, false, RAPCM_CMD_DISCONNECT, RAPCM_INSUFFICIENT_CONDITION,
       kDisc, kUnconf, false},
      {"disconnect empty", kD, kEmpty, kUnconf, kUnknown, false, RAPCM_CMD_DISCONNECT, RAPCM_INSUFFICIENT_CONDITION,
       kEmpty, kUnconf, false},
      {"configure", kD, kConn, kUnconf, kOk, false, RAPCM_CMD_CONFIGURE, RAPCM_OK, kConn, kConf, false},
      {"configure unknown condition", kD, kConn, kUnconf, kUnknown, false, RAPCM_CMD_CONFIGURE, RAPCM_OK, kConn, kConf,
       false},
      {"configure failing", kD, kConn, kUnconf, kFailing, false, RAPCM_CMD_CONFIGURE, RAPCM_INSUFFICIENT_CONDITION,
       kConn, kUnconf, false},
      {"configure disconnected", kD, kDisc, kUnconf, kOk, false, RAPCM_CMD_CONFIGURE, RAPCM_INSUFFICIENT_CONDITION,
       kDisc, kUnconf, false},
      {"configure configured", kD, kConn, kConf, kOk, false, RAPCM_CMD_CONFIGURE, RAPCM_INSUFFICIENT_CONDITION, kConn,
       kConf, false},
      {"unconfigure", kD, kConn, kConf, kOk, false, RAPCM_CMD_UNCONFIGURE, RAPCM_OK, kConn, kUnconf, true},
      {"unconfigure failing", kD, kConn, kConf, kFailing, false, RAPCM_CMD_UNCONFIGURE, RAPCM_OK, kConn, kUnconf, true},
      {"unconfigure unconfigured", kD, kConn, kUnconf, kOk, false, RAPCM_CMD_UNCONFIGURE, RAPCM_INSUFFICIENT_CONDITION,
       kConn, kUnconf, false},
      {"connect busy", kD, kDisc, kUnconf, kOk, true, RAPCM_CMD_CONNECT, RAPCM_BUSY, kDisc, kUnconf, false},
      {"unconfigure busy", kD, kConn, kConf, kOk, true, RAPCM_CMD_UNCONFIGURE, RAPCM_BUSY, kConn, kConf, false},
      {"foreign board", 4, kDisc, kUnconf, kOk, false, RAPCM_CMD_CONNECT, RAPCM_INVAL, kDisc, kUnconf, false},
      {"unassigned board", SIM_NO_DOMAIN, kDisc, kUnconf, kOk, false, RAPCM_CMD_CONNECT, RAPCM_INVAL, kDisc, kUnconf,
       false},
      {"command 7", kD, kDisc, kUnconf, kOk, false, 7, RAPCM_NOTSUPP, kDisc, kUnconf, false},
      {"command 2", kD, kConn, kConf, kOk, false, 2, RAPCM_NOTSUPP, kConn, kConf, false},
  };
  // The rows show which rule wins. Connect accepts a failing board while configure refuses it, and
  // configure accepts an unknown condition. Taking a board away, by disconnect or unconfigure, is
  // the only kind of change that asks first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The busy mark is a process id, with 0 for an idle board. The test's own pid is used because
    // that process is certainly alive during the call.
    setBoard("SB4", c.domain, c.r, c.o, c.c, c.busy ? getpid() : 0);
    FakeCall call(kD);
    EXPECT_EQ(agent_.change_state(call, c.cmd, apIds({"SB4"}), {}, 0, 0, 0), c.expect);
    SimBoard b = board("SB4");
    EXPECT_EQ(b.receptacle, c.r2);
    EXPECT_EQ(b.occupant, c.o2);
    // This works in both directions: a finished or refused command leaves no mark of its own, and
    // a RAPCM_BUSY refusal leaves the mark that was already there.
    EXPECT_EQ(b.busy(), c.busy) << "the busy mark must be released";
    EXPECT_EQ(b.domain, c.domain);
    // No refused row expects a question, so the state has to be checked before the operator is
    // bothered.
    EXPECT_EQ(call.confirms.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(call.errorText.empty(), c.expect == RAPCM_OK) << call.errorText;
    if (c.expect == RAPCM_OK) {
      // Success is announced by exactly two messages, one before and one after the change. The
      // table needs only these four commands, since no other command in the rows expects RAPCM_OK;
      // a new successful command without an entry would make at() throw.
      const std::map<int, std::vector<std::string>> told = {
          {RAPCM_CMD_CONNECT, {"SB4: connecting", "SB4: connected"}},
          {RAPCM_CMD_DISCONNECT, {"SB4: disconnecting", "SB4: disconnected"}},
          {RAPCM_CMD_CONFIGURE, {"SB4: configuring", "SB4: configured"}},
          {RAPCM_CMD_UNCONFIGURE, {"SB4: unconfiguring", "SB4: unconfigured"}},
      };
      EXPECT_EQ(call.messages, told.at(c.cmd));
    } else {
      EXPECT_TRUE(call.messages.empty());
      if (c.expect == RAPCM_INSUFFICIENT_CONDITION) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(call.errorText.rfind("SB4: cannot ", 0), 0u) << call.errorText;
      }
    }
  }
}

TEST_F(SimMoves, ConfirmNamesTheHoldingsAndNoChangesNothing) {
  // The whole platform is compared as text, so a refusal that left a busy mark or touched another
  // board would show up too.
  const std::string before = simFormatState(state());
  struct Case {
    int answer;
    int confirmStatus;
  } refusals[] = {{0, 0}, {1, 1}, {1, TAVO_CALLBACK_NO_CONNECTION}};
  // The first row is a plain no. In the other two the answer is 1, but FakeCall returns its
  // non-zero status before storing it, so the agent must treat a question that could not be asked
  // as a no.
  for (const Case& c : refusals) {
    FakeCall call(kD);
    call.answer = c.answer;
    call.confirmStatus = c.confirmStatus;
    EXPECT_EQ(agent_.change_state(call, RAPCM_CMD_UNCONFIGURE, apIds({"SB3"}), {}, 0, 0, 0), RAPCM_NACK);
    // The question is expected in every row, including those where FakeCall's hasConfirm() says
    // false. The agent therefore tries the call and relies on its status.
    EXPECT_EQ(call.confirms, std::vector<std::string>{"Unconfigure SB3 (4 CPUs, 8192 MB memory) in domain D?"});
    // Progress is announced only after a yes, so a declined change must not say "unconfiguring".
    EXPECT_TRUE(call.messages.empty());
    EXPECT_NE(call.errorText.find("not confirmed"), std::string::npos) << call.errorText;
    EXPECT_EQ(simFormatState(state()), before);
  }
  FakeCall call(kD);
  call.answer = 2;  // any non-zero answer is yes
  EXPECT_EQ(agent_.change_state(call, RAPCM_CMD_UNCONFIGURE, apIds({"IO3"}), {}, 0, 0, 0), RAPCM_OK);
  EXPECT_EQ(call.confirms, std::vector<std::string>{"Unconfigure IO3 (2 I/O devices: ce3, c3t0d0) in domain D?"});
  EXPECT_FALSE(board("IO3").configured());
  // SB3 was refused three times above and must still be configured after the change to IO3.
  EXPECT_TRUE(board("SB3").configured());
}

// The disk fills while the operator thinks: the final write fails. The
// board stays as the file recorded it and is not busy; once there is room
// again the next change goes through and the file loses the mark.
TEST_F(SimMoves, FailedFinalWriteLeavesTheBoardAsRecordedAndIdle) {
  // Lowering the limit inside the confirmation places the failure precisely: writes made before
  // the question succeed and the one that follows the answer fails.
  struct FillsTheDisk : FakeCall {
    using FakeCall::FakeCall;
    int callConfirm(const char* text, int* answer) override {
      rlimit full = {64, RLIM_INFINITY};  // writes past 64 bytes fail (EFBIG)
      // Only the soft limit is lowered. The hard limit stays unlimited, so an unprivileged process
      // can raise the soft one again.
      setrlimit(RLIMIT_FSIZE, &full);
      return FakeCall::callConfirm(text, answer);
    }
  };
  // The limit applies to the whole process. Restoring it in a destructor covers an early return
  // from a failed ASSERT, which would otherwise leave later tests unable to write files.
  struct RoomAgain {
    ~RoomAgain() {
      rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &room);
    }
  } roomAgain;
  // By default SIGXFSZ kills a process that writes past its file size limit. With the signal
  // ignored, the write fails with EFBIG and the agent gets to handle the error.
  signal(SIGXFSZ, SIG_IGN);
  FillsTheDisk call(kD);
  EXPECT_EQ(agent_.change_state(call, RAPCM_CMD_UNCONFIGURE, apIds({"SB3"}), {}, 0, 0, 0), RAPCM_ERROR);
  // The limit has to go before the second attempt, which writes the state again. The destructor
  // later repeats the same setting without effect.
  rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
  EXPECT_TRUE(board("SB3").configured());
  EXPECT_FALSE(board("SB3").busy());

  FakeCall again(kD);
  // The same command on the same board now succeeds, which shows that the failed attempt does not
  // block a retry.
  EXPECT_EQ(agent_.change_state(again, RAPCM_CMD_UNCONFIGURE, apIds({"SB3"}), {}, 0, 0, 0), RAPCM_OK)
      << again.errorText;
  EXPECT_FALSE(board("SB3").configured());
  SimState file;
  Status status;
  // A second SimPlatform over the same root does the reading, so the check does not depend on
  // anything platform_ itself may hold.
  ASSERT_TRUE((status = SimPlatform(root_).read(file)).ok()) << status.message();
  EXPECT_FALSE(file.find("SB3")->busy());
}

// Two rules are checked: a bad name anywhere in the list stops the command before any board
// changes, while a refusal caused by a board's state stops it midway and keeps what was already
// done.
TEST_F(SimMoves, SeveralBoardsAreCheckedFirstAndStopAtTheFirstRefusal) {
  const std::string before = simFormatState(state());
  struct Case {
    AgentApIds ids;
    rapcm_err_t expect;
    const char* textStart;
  } invalid[] = {
      {apIds({"SB4", "SB99"}), RAPCM_INVAL, "SB99: no such attachment point"},
      {apIds({"SB4", "SB0"}), RAPCM_INVAL, "SB0: not an attachment point of domain D"},
      {apIds({"SB4", nullptr}), RAPCM_INVAL, "null attachment point name"},
      {apIds({}), RAPCM_INVAL, "no attachment point given"},
      {AgentApIds{}, RAPCM_INVAL, "no attachment point given"},
  };
  // SB4 could be configured on its own and stands first in three rows, yet the state must stay as
  // it was. The last two rows differ in that apIds({}) is a present but empty list and
  // AgentApIds{} is the default one; both give the same error.
  for (const Case& c : invalid) {
    FakeCall call(kD);
    EXPECT_EQ(agent_.change_state(call, RAPCM_CMD_CONFIGURE, c.ids, {}, 0, 0, 0), c.expect);
    // The complete text has to match, not just its beginning.
    EXPECT_EQ(call.errorText, c.textStart);
    EXPECT_EQ(simFormatState(state()), before);
  }
  FakeCall call(kD);
  // Boards are handled in the order given. SB4 is configured, then SB7 is refused for its failing
  // condition, and SB4 is not rolled back.
  EXPECT_EQ(agent_.change_state(call, RAPCM_CMD_CONFIGURE, apIds({"SB4", "SB7", "IO4"}), {}, 0, 0, 0),
            RAPCM_INSUFFICIENT_CONDITION);
  EXPECT_EQ(call.errorText, "SB7: cannot configure: its condition is failing");
  EXPECT_TRUE(board("SB4").configured());
  EXPECT_FALSE(board("SB7").configured());
}

using SimQueries = SimAgentTest;

TEST_F(SimQueries, ListShowsTheDomainInNaturalOrderOrTheNamedBoards) {
  FakeCall call(kD);
  std::vector<rapcm_list_data> list;
  ASSERT_EQ(agent_.list_ext(call, AgentApIds{}, {}, {}, 0, list), RAPCM_OK);
  // SB boards come before IO boards, each group by number. The indexes below depend on this order:
  // 2 is SB5, 3 is SB6, 4 is SB7 and 5 is IO3.
  EXPECT_EQ(names(list), (std::vector<std::string>{"SB3", "SB4", "SB5", "SB6", "SB7", "IO3", "IO4"}));
  const rapcm_list_data& sb3 = list[0];
  EXPECT_STREQ(sb3.ap_class, "cpu/mem");
  EXPECT_STREQ(sb3.ap_type, "CPU");
  EXPECT_STREQ(sb3.ap_phys_id, "/platform/board/SB3");
  EXPECT_EQ(sb3.ap_r_state, RAPCM_STAT_CONNECTED);
  EXPECT_EQ(sb3.ap_o_state, RAPCM_STAT_CONFIGURED);
  EXPECT_EQ(sb3.ap_cond, RAPCM_COND_OK);
  EXPECT_EQ(sb3.ap_busy, 0);
  EXPECT_STREQ(sb3.ap_info, "4 CPUs, 8192 MB memory");
  EXPECT_EQ(list[2].ap_r_state, RAPCM_STAT_DISCONNECTED);
  EXPECT_EQ(list[3].ap_r_state, RAPCM_STAT_EMPTY);
  EXPECT_EQ(list[3].ap_cond, RAPCM_COND_UNKNOWN);
  EXPECT_STREQ(list[3].ap_info, "empty receptacle");
  EXPECT_EQ(list[4].ap_cond, RAPCM_COND_FAILING);
  EXPECT_STREQ(list[5].ap_type, "IO");
  EXPECT_EQ(list[5].ap_o_state, RAPCM_STAT_CONFIGURED);

  // Named boards come back in the caller's order, not in natural order, and replace the previous
  // contents of the vector.
  ASSERT_EQ(agent_.list_ext(call, apIds({"IO3", "SB3"}), {}, {}, 0, list), RAPCM_OK);
  EXPECT_EQ(names(list), (std::vector<std::string>{"IO3", "SB3"}));
  // SB0 belongs to another domain, XY1 is no board, and sb3 shows that names are case-sensitive.
  // The valid SB3 in front must not leave a partial list behind.
  for (const char* bad : {"SB0", "XY1", "sb3"}) {
    FakeCall c(kD);
    EXPECT_EQ(agent_.list_ext(c, apIds({"SB3", bad}), {}, {}, 0, list), RAPCM_INVAL) << bad;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(c.errorText.rfind(std::string(bad) + ": ", 0), 0u) << c.errorText;
  }
  // A domain without boards lists nothing.
  FakeCall empty(17);
  ASSERT_EQ(agent_.list_ext(empty, AgentApIds{}, {}, {}, 0, list), RAPCM_OK);
  EXPECT_TRUE(list.empty());
}

TEST_F(SimQueries, SelfTest) {
  FakeCall pass(kD);
  EXPECT_EQ(agent_.test(pass, apIds({"SB3"}), {}, 0), RAPCM_OK);
  // One start line, four CPU lines, one memory line and one result line make 7. It is an ASSERT
  // because the lines below index into the vector.
  ASSERT_EQ(pass.messages.size(), 7u);  // started, 4 CPUs, memory, result
  EXPECT_EQ(pass.messages.front(), "SB3: self-test started");
  EXPECT_EQ(pass.messages[1], "SB3: CPU 12 (1500 MHz) passed");
  EXPECT_EQ(pass.messages.back(), "SB3: self-test passed");

  FakeCall fail(kD);
  // A failed test is reported twice: the error text gives the reason and the last message just the
  // outcome. The busy mark must be released on this path as well.
  EXPECT_EQ(agent_.test(fail, apIds({"SB7"}), {}, 0), RAPCM_ERROR);
  EXPECT_EQ(fail.errorText, "SB7: self-test failed: CPU 28 (1500 MHz) does not respond");
  EXPECT_EQ(fail.messages.back(), "SB7: self-test failed");
  EXPECT_EQ(board("SB7").condition, kFailing);
  EXPECT_FALSE(board("SB7").busy());

  // SB5 is disconnected and SB6 is empty, and neither can be tested in that state.
  for (const char* name : {"SB5", "SB6"}) {
    FakeCall c(kD);
    EXPECT_EQ(agent_.test(c, apIds({name}), {}, 0), RAPCM_INSUFFICIENT_CONDITION) << name;
  }
  // A passing test settles an unknown condition.
  setBoard("IO4", kD, kConn, kUnconf, kUnknown);
  FakeCall io(kD);
  EXPECT_EQ(agent_.test(io, apIds({"IO4"}), {}, 0), RAPCM_OK);
  EXPECT_EQ(board("IO4").condition, kOk);
}

TEST_F(SimQueries, PrivateFunctions) {
  struct Case {
    const char* function;
    const char* options;
    const char* board;
    rapcm_err_t expect;
  } cases[] = {
      {"set-condition", "failing", "SB4", RAPCM_OK},
      {"set-condition", " unknown ", "IO4", RAPCM_OK},
      {"set-condition", "broken", "SB4", RAPCM_INVAL},
      {"set-condition", nullptr, "SB4", RAPCM_INVAL},
      {"set-condition", "ok", "SB6", RAPCM_INSUFFICIENT_CONDITION},
      {"set-condition", "ok", "SB0", RAPCM_INVAL},
      {"poweroff", nullptr, "SB4", RAPCM_NOTSUPP},
      {nullptr, nullptr, "SB4", RAPCM_NOTSUPP},
  };
  // The rows run in order on one shared state. The first sets SB4 to failing and the second sets
  // IO4 to unknown, with the blanks around the word ignored; the refused rows after them must not
  // alter either board.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function ? c.function : "null") + " " + c.board);
    FakeCall call(kD);
    // A default AgentText stands for a null argument, which is kept apart from an empty text.
    AgentText fn = c.function ? AgentText(c.function) : AgentText();
    AgentText opts = c.options ? AgentText(c.options) : AgentText();
    EXPECT_EQ(agent_.private_func(call, fn, apIds({c.board}), opts, 0), c.expect);
    EXPECT_EQ(call.errorText.empty(), c.expect == RAPCM_OK) << call.errorText;
  }
  EXPECT_EQ(board("SB4").condition, kFailing);
  EXPECT_EQ(board("IO4").condition, kUnknown);

  // A board in the middle of another operation keeps its condition.
  setBoard("SB5", kD, kDisc, kUnconf, kOk, getpid());
  FakeCall busy(kD);
  // The board carries a live process's mark, so even a change of condition is refused with
  // RAPCM_BUSY.
  EXPECT_EQ(agent_.private_func(busy, AgentText("set-condition"), apIds({"SB5"}), AgentText("failing"), 0), RAPCM_BUSY);
  EXPECT_EQ(busy.errorText, "SB5: busy with another operation");
  EXPECT_EQ(board("SB5").condition, kOk);
  setBoard("SB5", kD, kDisc, kUnconf, kOk);

  FakeCall configure(kD);
  // SB4 is still failing from the first row, and that alone blocks configure. After the reset
  // below, the same command goes through.
  EXPECT_EQ(agent_.change_state(configure, RAPCM_CMD_CONFIGURE, apIds({"SB4"}), {}, 0, 0, 0),
            RAPCM_INSUFFICIENT_CONDITION);

  FakeCall reset(kD);
  // The reset picks the condition from the receptacle: ok for SB4, unknown for the empty SB6. An
  // empty board is accepted here, although set-condition refuses it.
  EXPECT_EQ(agent_.private_func(reset, AgentText("reset-condition"), apIds({"SB4", "SB6"}), {}, 0), RAPCM_OK);
  EXPECT_EQ(reset.messages, (std::vector<std::string>{"SB4: condition ok", "SB6: condition unknown"}));
  FakeCall again(kD);
  EXPECT_EQ(agent_.change_state(again, RAPCM_CMD_CONFIGURE, apIds({"SB4"}), {}, 0, 0, 0), RAPCM_OK);

  // assign and unassign reaching the agent act like the board events.
  FakeCall assign(kD);
  EXPECT_EQ(agent_.private_func(assign, AgentText("assign"), apIds({"SB9"}), {}, 0), RAPCM_OK);
  EXPECT_EQ(board("SB9").domain, kD);
  FakeCall unassign(kD);
  // SB4 was configured a few lines up, and a configured board cannot be taken out of its domain.
  EXPECT_EQ(agent_.private_func(unassign, AgentText("unassign"), apIds({"SB4"}), {}, 0), RAPCM_INSUFFICIENT_CONDITION);
}

TEST_F(SimQueries, HelpAndCompare) {
  FakeCall call(kD);
  EXPECT_EQ(agent_.help(call, AgentApIds{}, {}, 0), RAPCM_OK);
  ASSERT_GT(call.messages.size(), 5u);
  bool mentionsSetCondition = false;
  // The wording of the help is left free; only its length and the mention of this function are
  // checked.
  for (const std::string& m : call.messages) mentionsSetCondition |= m.find("set-condition") != std::string::npos;
  EXPECT_TRUE(mentionsSetCondition);
  // Numbers compare by value, so 2 comes before 10, where plain text order would put SB10 first.
  // The kind outranks the number, so IO0 follows SB17, and a null name sorts before any other.
  EXPECT_LT(agent_.ap_id_cmp(call, AgentText("SB2"), AgentText("SB10")), 0);
  EXPECT_GT(agent_.ap_id_cmp(call, AgentText("IO0"), AgentText("SB17")), 0);
  EXPECT_LT(agent_.ap_id_cmp(call, AgentText(), AgentText("SB0")), 0);
}

TEST_F(SimQueries, BoardEvents) {
  // Gives the SB5 row below a board in use; otherwise that disconnected board could be unassigned.
  setBoard("SB5", kD, kDisc, kUnconf, kOk, getpid());
  struct Case {
    int code;
    const char* text;
    int expect;
  } cases[] = {
      {0, "3:SB9", 0},
      {0, "3:SB9", 0},  // again to the same domain
      {0, "4:SB9", RAPCM_INVAL},
      {1, "4:SB9", RAPCM_INVAL},
      {1, "3:SB3", RAPCM_INSUFFICIENT_CONDITION},
      {1, "3:SB5", RAPCM_BUSY},
      {1, "3:SB4", 0},
      {0, "18:SB10", RAPCM_INVAL},
      {0, "3:EX1", RAPCM_INVAL},
      {0, "x:SB10", RAPCM_INVAL},
      {0, "SB10", RAPCM_INVAL},
      {0, "003:SB10", RAPCM_INVAL},
      {0, nullptr, RAPCM_INVAL},
      {2, "3:SB10", RAPCM_NOTSUPP},
  };
  // The rows depend on their order. Code 0 assigns and code 1 unassigns, with the text written as
  // domain:board. SB9 goes to domain 3 first, so both requests from domain 4 are refused. The
  // domain number must be in range and have no leading zeros.
  for (const Case& c : cases) EXPECT_EQ(agent_.boardEvent(c.code, c.text), c.expect) << c.code << " " << c.text;

  FakeCall call(kD);
  std::vector<rapcm_list_data> list;
  ASSERT_EQ(agent_.list_ext(call, AgentApIds{}, {}, {}, 0, list), RAPCM_OK);
  // SB4 has left the domain and SB9 has joined it. The refused rows naming SB10 must not have
  // assigned it.
  EXPECT_EQ(names(list), (std::vector<std::string>{"SB3", "SB5", "SB6", "SB7", "SB9", "IO3", "IO4"}));
  EXPECT_EQ(board("SB4").domain, SIM_NO_DOMAIN);
  EXPECT_EQ(board("SB10").domain, SIM_NO_DOMAIN);
}

TEST_F(SimQueries, SnapshotUnpacksWithTheExpectedShape) {
  FakeCall call(kD);
  std::vector<char> packed;
  // The snapshot is made as packed bytes and opened again with ri_unpack, so the checks below
  // cover the round trip, including the flags.
  ASSERT_EQ(agent_.ri_init(call, AgentApIds{}, 0x5, packed), 0);
  ri_hdl_t* hdl = nullptr;
  ASSERT_EQ(ri_unpack(packed.data(), packed.size(), &hdl), 0);
  EXPECT_EQ(hdl->flags, 0x5);

  std::vector<std::string> aps;
  for (ri_ap_t* ap = ri_ap_next(hdl, nullptr); ap; ap = ri_ap_next(hdl, ap)) {
    nvlist_t* conf = ri_ap_conf_props(ap);
    std::string name = str(conf, "ap_id");
    aps.push_back(name);
    EXPECT_EQ(str(conf, "domain"), "D");
    bool configured = str(conf, "o_state") == "configured";
    if (!configured) {
      // Only configured boards contribute resources, so for the others the three device lists must
      // be empty.
      EXPECT_EQ(count(ap, ri_cpu_next) + count(ap, ri_mem_next) + count(ap, ri_io_next), 0) << name;
    }
    if (name == "SB3") {
      // An ASSERT, because the lines below use the first and second CPU without checking them for
      // null.
      ASSERT_EQ(count(ap, ri_cpu_next), 4);
      EXPECT_EQ(count(ap, ri_io_next), 0);
      ri_dev_t* cpu = ri_cpu_next(ap, nullptr);
      EXPECT_EQ(i32(ri_dev_conf_props(cpu), "cpu.id"), 12);
      EXPECT_EQ(i32(ri_dev_conf_props(cpu), "cpu.speed"), 1500);
      EXPECT_EQ(str(ri_dev_conf_props(cpu), "cpu.state"), "online");
      // CPU 13 runs a bound process, with verbose properties.
      ri_client_t* proc = ri_client_next(ri_cpu_next(ap, cpu), nullptr);
      ASSERT_NE(proc, nullptr);
      EXPECT_EQ(str(ri_client_usage_props(proc), "client.kind"), "process");
      EXPECT_EQ(i32(ri_client_usage_props(proc), "proc.cpu"), 13);
      ASSERT_NE(ri_client_verbose_props(proc), nullptr);
      EXPECT_EQ(str(ri_client_verbose_props(proc), "proc.args").rfind("/usr/bin/", 0), 0u);
      ri_dev_t* mem = ri_mem_next(ap, nullptr);
      ASSERT_NE(mem, nullptr);
      EXPECT_EQ(u64(ri_dev_conf_props(mem), "mem.size_mb"), 8192u);
      // The base is the board number times 2^37: for SB3, 3 x 137438953472 = 412316860416. The
      // limit is the first address past the memory, since 8192 MB shifted by 20 adds 8589934592
      // bytes, giving 420906795008.
      EXPECT_EQ(u64(ri_dev_conf_props(mem), "mem.base"), 3ull << 37);
      EXPECT_EQ(u64(ri_dev_conf_props(mem), "mem.limit"), (3ull << 37) + (8192ull << 20));
      EXPECT_EQ(count(mem, ri_client_next), 1);
    }
    if (name == "IO3") {
      ASSERT_EQ(count(ap, ri_io_next), 2);
      ri_dev_t* net = ri_io_next(ap, nullptr);
      EXPECT_EQ(str(ri_dev_conf_props(net), "io.type"), "network");
      ri_client_t* ifc = ri_client_next(net, nullptr);
      ASSERT_NE(ifc, nullptr);
      EXPECT_EQ(str(ri_client_usage_props(ifc), "net.interface"), "ce3");
      // Passing net as the previous element gives the second device, the disk, whose client is the
      // mounted file system.
      ri_client_t* fs = ri_client_next(ri_io_next(ap, net), nullptr);
      ASSERT_NE(fs, nullptr);
      EXPECT_EQ(str(ri_client_usage_props(fs), "fs.mount"), "/export/io3");
      EXPECT_EQ(str(ri_client_verbose_props(fs), "fs.type"), "ufs");
    }
  }
  EXPECT_EQ(aps, (std::vector<std::string>{"SB3", "SB4", "SB5", "SB6", "SB7", "IO3", "IO4"}));
  ri_client_t* pool = ri_cpu_cap_client_next(hdl, nullptr);
  ASSERT_NE(pool, nullptr);
  // There is exactly one CPU capacity client. The 4 affected CPUs below are those of SB3, the only
  // configured CPU board here.
  EXPECT_EQ(ri_cpu_cap_client_next(hdl, pool), nullptr);
  EXPECT_EQ(i32(ri_client_usage_props(pool), "cap.cpus"), 4);
  EXPECT_EQ(i32(ri_client_usage_props(pool), "cap.cpus_affected"), 4);
  ri_client_t* mem = ri_mem_cap_client_next(hdl, nullptr);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(u64(ri_client_usage_props(mem), "cap.mem_mb"), 8192u);
  // The handle must be released before hdl is reused for the next snapshot.
  ri_fini(hdl);

  // Named boards only; the capacity they take away shrinks with them.
  ASSERT_EQ(agent_.ri_init(call, apIds({"IO3"}), 0, packed), 0);
  ASSERT_EQ(ri_unpack(packed.data(), packed.size(), &hdl), 0);
  EXPECT_EQ(count(hdl, ri_ap_next), 1);
  // IO3 has no CPUs, so removing it affects none, but the capacity client is still listed.
  EXPECT_EQ(i32(ri_client_usage_props(ri_cpu_cap_client_next(hdl, nullptr)), "cap.cpus_affected"), 0);
  ri_fini(hdl);

  FakeCall foreign(kD);
  EXPECT_EQ(agent_.ri_init(foreign, apIds({"SB0"}), 0, packed), RAPCM_INVAL);
  // The buffer still held the previous snapshot, so a refused request has to clear it.
  EXPECT_TRUE(packed.empty());
}

}  // namespace
