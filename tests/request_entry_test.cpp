// The six entry points against a scripted agent behind a real AgentServer:
// arguments reach the agent in order, results come back unchanged, and the
// agent's callbacks reach the caller's routines on the callback server's
// thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

namespace {

// The requesting program's side: its confirm and message routines.
struct Caller {
  // Held by both routines while they write, since they run on another thread than the test. The
  // tests read the vectors without it, after the entry point has returned.
  std::mutex mu;
  int answer = 1;
  std::vector<std::string> confirmTexts, messageTexts;
  // One entry per call of either routine, in step with appData. Neither vector is cleared between
  // calls, so a test that counts entries must know which routines ran.
  std::vector<pthread_t> threads;
  std::vector<void*> appData;

  // Static, so that its address fits a plain C function pointer. The instance comes back through
  // the app pointer that SetUp stored beside the routine.
  static int confirm(void* app, const char* text) {
    auto* self = static_cast<Caller*>(app);
    std::lock_guard<std::mutex> lock(self->mu);
    self->confirmTexts.push_back(text ? text : "(null)");
    self->threads.push_back(pthread_self());
    self->appData.push_back(app);
    return self->answer;
  }
  static int message(void* app, const char* text) {
    auto* self = static_cast<Caller*>(app);
    std::lock_guard<std::mutex> lock(self->mu);
    self->messageTexts.push_back(text ? text : "(null)");
    self->threads.push_back(pthread_self());
    self->appData.push_back(app);
    return 99;  // ignored by the server
  }
};

// gtest builds a new fixture for each test, so scripted results, recorded calls and the Caller's
// vectors start fresh every time and counts can be checked from zero.
class RequestEntryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no entry point is called without
    // a running agent.
    ASSERT_TRUE(rt.started);
    conf = {&Caller::confirm, &caller};
    msg = {&Caller::message, &caller};
  }
  AgentRuntime rt;
  Caller caller;
  rapcm_confirm conf;
  rapcm_msg msg;
};

// A list with a null and an empty name in it: both must arrive as such.
char sb3[] = "SB3";
char empty[] = "";
char io1[] = "IO1";
// Tests pass a prefix of this array by giving a count: 1 is just SB3, 2 adds the null name, 4
// takes in the empty name and IO1.
char* const kIds[] = {sb3, nullptr, empty, io1};

// One row per entry point: call makes the request, check inspects what the agent recorded, and the
// two flags say which of the agent's callbacks must get through to the Caller.
struct EntryCase {
  const char* op;
  int agentResult;
  // err is the address of the test's own pointer. Rows that ignore it leave that pointer null,
  // which is also what the test expects after the call.
  std::function<int(RequestEntryTest&, char** err)> call;
  std::function<void(const AgentCallRecord&)> check;
  bool confirmReachesCaller, messageReachesCaller;
};

// Checks the first n names of kIds, so n must not exceed 4. The size assertion returns from this
// helper before a short list could be indexed past its end; the calling check still goes on.
void expectIds(const AgentApIds& ids, int n) {
  EXPECT_EQ(ids.n, n);
  EXPECT_FALSE(ids.null);
  ASSERT_EQ(ids.names.size(), size_t(n));
  // Mirrors kIds in order. A null name must arrive as nullopt and an empty one as "", so the two
  // cannot be confused: with n = 2 the names compared are SB3 and nullopt.
  const AgentText want[] = {std::string("SB3"), std::nullopt, std::string(""), std::string("IO1")};
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids.names[i], want[i]) << "entry " << i;
}

const std::vector<EntryCase>& entryCases() {
  static const std::vector<EntryCase> cases = {
      {"change_state", RAPCM_BUSY,
       [](RequestEntryTest& t, char** err) {
         // The long value needs more than 32 bits and the last argument is negative, so truncation
         // or a lost sign on the way would show up in the check.
         return rapcm_change_state(3, RAPCM_CMD_CONFIGURE, RAPCM_BOARD_ID_NAME, 4, kIds, "opt -v", &t.conf, &t.msg, err,
                                   0x11, 1234567890123L, -7);
       },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 3u);
         EXPECT_EQ(r.cmd, RAPCM_CMD_CONFIGURE);
         expectIds(r.apIds, 4);
         EXPECT_EQ(r.options, AgentText("opt -v"));
         EXPECT_TRUE(r.hasConfirm);
         EXPECT_TRUE(r.hasMessage);
         EXPECT_TRUE(r.errstringGiven);
         EXPECT_EQ(r.flags, 0x11);
         EXPECT_EQ(r.lval, 1234567890123L);
         EXPECT_EQ(r.ival, -7);
       },
       true, true},
      {"private_func", RAPCM_NOTSUPP,
       [](RequestEntryTest& t, char** err) {
         return rapcm_private_func(17, "poweron", RAPCM_BOARD_ID_LOGICAL, 2, kIds, nullptr, &t.conf, &t.msg, err, -1);
       },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 17u);
         EXPECT_EQ(r.function, AgentText("poweron"));
         expectIds(r.apIds, 2);
         // Null options must arrive as absent. The row for rapcm_test passes "" instead and
         // expects an empty text.
         EXPECT_EQ(r.options, std::nullopt);
         EXPECT_TRUE(r.hasConfirm);
         EXPECT_TRUE(r.hasMessage);
         EXPECT_EQ(r.flags, -1);
       },
       true, true},
      {"test", RAPCM_ERROR,
       [](RequestEntryTest& t, char**) { return rapcm_test(0, RAPCM_BOARD_ID_NAME, 1, kIds, "", &t.msg, nullptr, 5); },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 0u);
         expectIds(r.apIds, 1);
         EXPECT_EQ(r.options, AgentText(""));
         // rapcm_test is handed a message routine but no confirm routine, so the agent's confirm
         // step must be refused while its message step gets through.
         EXPECT_FALSE(r.hasConfirm);
         EXPECT_TRUE(r.hasMessage);
         EXPECT_FALSE(r.errstringGiven);
         EXPECT_EQ(r.flags, 5);
       },
       false, true},
      {"list_ext", RAPCM_INSUFFICIENT_CONDITION,
       [](RequestEntryTest&, char** err) {
         rapcm_list_data* list = nullptr;
         int n = -1;
         int rc = rapcm_list_ext(5, RAPCM_BOARD_ID_NAME, 0, nullptr, &list, &n, "o", "select=class(io)", err, 6);
         // Only the result and the arguments matter in this row. Freeing is right whether or not a
         // list came back, since free accepts null.
         free(list);
         return rc;
       },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 5u);
         EXPECT_EQ(r.apIds.n, 0);
         // A null array with count 0 must be marked as null. expectIds cannot be used here,
         // because it requires a list that is not null.
         EXPECT_TRUE(r.apIds.null);
         EXPECT_EQ(r.options, AgentText("o"));
         EXPECT_EQ(r.listopts, AgentText("select=class(io)"));
         EXPECT_FALSE(r.hasConfirm);
         EXPECT_FALSE(r.hasMessage);
         EXPECT_TRUE(r.errstringGiven);
         EXPECT_EQ(r.flags, 6);
       },
       false, false},
      {"help", RAPCM_INVAL,
       [](RequestEntryTest& t, char**) { return rapcm_help(9, RAPCM_BOARD_ID_NAME, 4, kIds, &t.msg, "usage", 7); },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 9u);
         expectIds(r.apIds, 4);
         EXPECT_EQ(r.options, AgentText("usage"));
         EXPECT_FALSE(r.hasConfirm);
         EXPECT_TRUE(r.hasMessage);
         EXPECT_EQ(r.flags, 7);
       },
       false, true},
      {"ap_id_cmp", -1,
       [](RequestEntryTest&, char**) { return rapcm_ap_id_cmp(12, RAPCM_BOARD_ID_NAME, "SB10", nullptr); },
       [](const AgentCallRecord& r) {
         EXPECT_EQ(r.session.domain, 12u);
         EXPECT_EQ(r.apId1, AgentText("SB10"));
         EXPECT_EQ(r.apId2, std::nullopt);
         EXPECT_FALSE(r.hasConfirm);
         EXPECT_FALSE(r.hasMessage);
       },
       false, false},
  };
  return cases;
}

TEST_F(RequestEntryTest, EachEntryPointReachesItsOperationAndReturnsTheAgentResult) {
  // The agent plays both steps for every operation, even those whose caller passed no routine, so
  // each call yields two outcomes: confirm first, then message.
  rt.agent.setCallbacks(
      {{AgentCallbackStep::kConfirm, std::string("proceed?")}, {AgentCallbackStep::kMessage, std::string("working")}});
  for (const EntryCase& c : entryCases()) rt.agent.setResult(c.op, c.agentResult);
  size_t n = 0;
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.op);
    // The Caller's texts are cleared for each row, while the agent's calls and outcomes pile up
    // over the loop; n keeps track of how many to expect.
    caller.confirmTexts.clear();
    caller.messageTexts.clear();
    char* err = nullptr;
    EXPECT_EQ(c.call(*this, &err), c.agentResult);
    EXPECT_EQ(err, nullptr);  // the agent gave no error text
    auto calls = rt.agent.calls();
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back().op, c.op);
    c.check(calls.back());

    // A record the entry point did not hand to its session is refused by
    // the caller's server (status 1) and its routine is not called.
    auto outcomes = rt.agent.outcomes();
    // Two outcomes per call so far: after the third row n is 3, the size is 6, and that row's
    // confirm and message are at indexes 4 and 5.
    ASSERT_EQ(outcomes.size(), 2 * n);
    EXPECT_EQ(outcomes[2 * n - 2].status, c.confirmReachesCaller ? 0 : 1);
    EXPECT_EQ(outcomes[2 * n - 1].status, c.messageReachesCaller ? 0 : 1);
    EXPECT_EQ(caller.confirmTexts,
              c.confirmReachesCaller ? std::vector<std::string>{"proceed?"} : std::vector<std::string>{});
    EXPECT_EQ(caller.messageTexts,
              c.messageReachesCaller ? std::vector<std::string>{"working"} : std::vector<std::string>{});
  }
  // Every session was closed with its call.
  ASSERT_TRUE(rt.idle());
  EXPECT_EQ(rt.agent.sessionsEnded().size(), n);
}

TEST_F(RequestEntryTest, ConfirmRunsOnTheServerThreadAndItsAnswerReachesTheAgent) {
  rt.agent.setCallbacks({{AgentCallbackStep::kConfirm, std::string("detach SB3?")}});
  size_t i = 0;
  // 42 shows that the answer travels as a number and is not reduced to yes or no.
  for (int answer : {1, 0, 42}) {
    SCOPED_TRACE(answer);
    caller.answer = answer;
    // No message routine is passed and only a confirm is scripted, so each call adds exactly one
    // entry to threads and appData.
    EXPECT_EQ(rapcm_change_state(2, RAPCM_CMD_DISCONNECT, 0, 1, kIds, nullptr, &conf, nullptr, nullptr, 0, 0, 0), 0);
    auto outcomes = rt.agent.outcomes();
    ASSERT_EQ(outcomes.size(), ++i);
    EXPECT_EQ(outcomes.back().status, 0);
    EXPECT_EQ(outcomes.back().answer, answer);
  }
  ASSERT_EQ(caller.threads.size(), 3u);
  // Compared with the test's own thread only; the three calls need not have shared one thread.
  for (pthread_t t : caller.threads) EXPECT_FALSE(pthread_equal(t, pthread_self()));
  for (void* app : caller.appData) EXPECT_EQ(app, &caller);
  EXPECT_EQ(caller.confirmTexts, std::vector<std::string>(3, "detach SB3?"));
}

TEST_F(RequestEntryTest, ChangeStateAcceptsOnlyCommandsThreeToSix) {
  // 2 and 7 lie just outside the accepted range.
  for (rapcm_cmd_t cmd : {2, 7, 0, -1, RAPCM_CMD_ASSIGN}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(rapcm_change_state(1, cmd, 0, 1, kIds, nullptr, &conf, &msg, nullptr, 0, 0, 0), TAVO_PARAM_INVALID);
  }
  // No connection was accepted, so the bad commands were turned down before the agent was
  // contacted. This must be checked before the valid commands below connect.
  EXPECT_EQ(rt.server.accepted(), 0u);
  for (rapcm_cmd_t cmd = 3; cmd <= 6; ++cmd)
    EXPECT_EQ(rapcm_change_state(1, cmd, 0, 1, kIds, nullptr, &conf, &msg, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(rt.agent.calls().size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rt.agent.calls()[i].cmd, 3 + i);
}

TEST_F(RequestEntryTest, OnlyExactAssignAndUnassignStayLocal) {
  // Posting the events is not this test's business (no HKB service runs
  // here); only that the agent is never contacted for them.
  for (const char* name : {"assign", "unassign"}) {
    SCOPED_TRACE(name);
    // The result is ignored on purpose, as it depends on whether the events could be posted.
    rapcm_private_func(4, name, RAPCM_BOARD_ID_NAME, 1, kIds, "x", &conf, &msg, nullptr, 0);
  }
  EXPECT_EQ(rt.server.accepted(), 0u);
  EXPECT_TRUE(rt.agent.locales().empty());

  rt.agent.setResult("private_func", RAPCM_NOTSUPP);
  // Near misses: other case, a trailing space, a trailing newline and no name. Each must be
  // forwarded, so the local match is on the whole name and case-sensitive.
  const AgentText forwarded[] = {std::string("Assign"), std::string("assign "), std::string("unassign\n"),
                                 std::nullopt};
  for (const AgentText& name : forwarded) {
    SCOPED_TRACE(name.value_or("(null)"));
    EXPECT_EQ(rapcm_private_func(4, name ? name->c_str() : nullptr, RAPCM_BOARD_ID_NAME, 1, kIds, "x", &conf, &msg,
                                 nullptr, 0),
              RAPCM_NOTSUPP);
    ASSERT_FALSE(rt.agent.calls().empty());
    EXPECT_EQ(rt.agent.calls().back().function, name);
  }
  // One call for each forwarded name; the two local commands added none.
  EXPECT_EQ(rt.agent.calls().size(), 4u);
}

rapcm_list_data listRecord(int i) {
  rapcm_list_data d;
  // The records are later compared with memcmp, so the bytes behind each string's terminator must
  // be defined too.
  memset(&d, 0, sizeof d);
  snprintf(d.ap_log_id, sizeof d.ap_log_id, "SB%d", i);
  snprintf(d.ap_phys_id, sizeof d.ap_phys_id, "/devices/pseudo/sb@%d", i);
  snprintf(d.ap_class, sizeof d.ap_class, "cpu/mem");
  d.ap_r_state = RAPCM_STAT_CONNECTED;
  d.ap_o_state = RAPCM_STAT_CONFIGURED;
  d.ap_cond = RAPCM_COND_OK;
  d.ap_busy = i % 2;
  d.ap_status_time = 1700000000 + i;
  snprintf(d.ap_info, sizeof d.ap_info, "board %d", i);
  snprintf(d.ap_type, sizeof d.ap_type, "CPU");
  return d;
}

TEST_F(RequestEntryTest, ListAndErrorTextComeBackMallocedForTheCaller) {
  std::vector<rapcm_list_data> sent = {listRecord(0), listRecord(1), listRecord(17)};
  rt.agent.setList(sent);
  rt.agent.setErrorText(std::string("SB1: busy"));
  rt.agent.setResult("list_ext", RAPCM_ERROR);
  rapcm_list_data* list = nullptr;
  int n = 0;
  char* err = nullptr;
  // The agent reports an error here, yet the list and the error text must both still be delivered.
  EXPECT_EQ(rapcm_list_ext(1, 0, 0, nullptr, &list, &n, nullptr, nullptr, &err, 0), RAPCM_ERROR);
  ASSERT_EQ(n, 3);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(memcmp(list, sent.data(), sizeof(rapcm_list_data) * 3), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "SB1: busy");
  free(list);  // both are the caller's, freed with free
  free(err);

  // No records: a null list. An empty error text is still a text.
  rt.agent.setList({});
  rt.agent.setErrorText(std::string(""));
  // A non-null pointer that is never followed, and a count of -1 below: the call must overwrite
  // both for the checks to pass.
  list = reinterpret_cast<rapcm_list_data*>(&n);
  n = -1;
  EXPECT_EQ(rapcm_list_ext(1, 0, 0, nullptr, &list, &n, nullptr, nullptr, &err, 0), RAPCM_ERROR);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "");
  free(err);

  // No error text from the agent: *errstring is left alone.
  rt.agent.setErrorText(std::nullopt);
  char sentinel[] = "untouched";
  err = sentinel;
  // Returns 0 because only list_ext has a scripted result. The sentinel is a local array, so err
  // must not be freed here.
  EXPECT_EQ(rapcm_test(1, 0, 0, nullptr, nullptr, nullptr, &err, 0), 0);
  EXPECT_EQ(err, sentinel);
}

// Commands that get no callback end their callback server unconnected:
// a success, with nothing in the log that an operator would take for a
// failure.
TEST_F(RequestEntryTest, CommandsWithoutCallbacksLogNoFailure) {
  LogCapture log;
  rt.agent.setList({listRecord(0)});
  rapcm_list_data* list = nullptr;
  int n = 0;
  EXPECT_EQ(rapcm_list_ext(2, 0, 0, nullptr, &list, &n, nullptr, nullptr, nullptr, 0), 0);
  free(list);
  // The comparison result does not matter; the call is made only for what it logs.
  rapcm_ap_id_cmp(2, RAPCM_BOARD_ID_NAME, "SB1", "SB2");
  for (auto& r : log.records()) EXPECT_NE(r.msgClass, TAVO_CLASS_FAILURE) << r.text;
}

TEST_F(RequestEntryTest, CallerLocaleTravelsWithTheSession) {
  struct Case {
    const char* lcAll;
    const char* expected;
  } cases[] = {
      {"C.UTF-8", "C.UTF-8"}, {"xx_NOWHERE.bogus", "C"},  // setlocale fails: "C" instead
  };
  const char* saved = getenv("LC_ALL");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string savedText = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcAll);
    setenv("LC_ALL", c.lcAll, 1);
    EXPECT_EQ(rapcm_ap_id_cmp(0, 0, "a", "b"), 0);
    ASSERT_FALSE(rt.agent.locales().empty());
    // The first case passes only where the host has the C.UTF-8 locale; without it setlocale would
    // fail there too and "C" would be sent.
    EXPECT_EQ(rt.agent.locales().back(), c.expected);
  }
  if (saved)
    setenv("LC_ALL", savedText.c_str(), 1);
  else
    unsetenv("LC_ALL");
  // Restoring the variable does not change a locale already set in the process, so it is reset
  // separately for the tests that follow.
  setlocale(LC_MESSAGES, "C");
}

}  // namespace
