// A request with a confirm callback across two processes: the agent runs in
// a forked child, the caller's confirm routine in the parent, as on a host.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include "agent/AgentServer.h"
#include "tests/support/ScriptedAgent.h"
#include "tests/support/TempRuntimeRoot.h"

using namespace tavo;

namespace {

// Child exit codes, so the parent can tell what went wrong over there.
enum { kChildOk = 0, kChildNoServer = 10, kChildNoCall = 11, kChildWrongCall = 12, kChildWrongAnswer = 13 };

int runAgent(int readyFd, int stopFd) {
  ScriptedAgent agent;
  agent.setCallbacks({{AgentCallbackStep::kConfirm, std::string("unconfigure SB5?")},
                      {AgentCallbackStep::kMessage, std::string("SB5 unconfigured")}});
  agent.setResult("change_state", RAPCM_INSUFFICIENT_CONDITION);
  AgentServer server(agent);
  if (!server.start().ok()) return kChildNoServer;
  char byte = 1;
  if (write(readyFd, &byte, 1) != 1) return kChildNoServer;
  // The parent closes its end when its request is done.
  pollfd p = {stopFd, POLLIN, 0};
  poll(&p, 1, 60000);
  server.stop();
  auto calls = agent.calls();
  if (calls.size() != 1) return kChildNoCall;
  const AgentCallRecord& r = calls[0];
  if (r.op != "change_state" || r.cmd != RAPCM_CMD_UNCONFIGURE || r.session.domain != 5 || r.apIds.n != 1 ||
      r.apIds.names[0] != AgentText("SB5") || r.lval != 99 || r.ival != 3)
    return kChildWrongCall;
  auto out = agent.outcomes();
  if (out.size() != 2 || out[0].status != 0 || out[0].answer != 7 || out[1].status != 0) return kChildWrongAnswer;
  return kChildOk;
}

int gConfirms = 0;
std::string gConfirmText;
int confirm(void*, const char* text) {
  ++gConfirms;
  gConfirmText = text ? text : "";
  return 7;
}
int gMessages = 0;
int message(void*, const char*) { return ++gMessages; }

TEST(RequestForkTest, ConfirmRoundTripWithTheAgentInAnotherProcess) {
  gConfirms = gMessages = 0;
  TempRuntimeRoot root("tavo-fork", {/*domainDirs=*/false});
  unsetenv("TAVO_AGENT_SOCKET");
  ASSERT_EQ(mkdir(TAVO_DOMAINS[5], 0755), 0);

  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    _exit(runAgent(ready[1], stop[0]));
  }
  close(ready[1]);
  close(stop[0]);

  pollfd p = {ready[0], POLLIN, 0};
  char byte = 0;
  bool up = poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
  int rc = -1;
  if (up) {
    char sb5[] = "SB5";
    char* ids[] = {sb5};
    rapcm_confirm conf = {&confirm, nullptr};
    rapcm_msg msg = {&message, nullptr};
    rc = rapcm_change_state(5, RAPCM_CMD_UNCONFIGURE, RAPCM_BOARD_ID_NAME, 1, ids, nullptr, &conf, &msg, nullptr, 0, 99,
                            3);
  } else {
    kill(child, SIGKILL);
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);

  ASSERT_TRUE(up) << "the agent never came up";
  EXPECT_EQ(rc, RAPCM_INSUFFICIENT_CONDITION);
  EXPECT_EQ(gConfirms, 1);
  EXPECT_EQ(gConfirmText, "unconfigure SB5?");
  EXPECT_EQ(gMessages, 1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}

}  // namespace
