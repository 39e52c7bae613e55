// A request with a confirm callback across two processes: the agent runs in
// a forked child, the caller's confirm routine in the parent, as on a host.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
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

// The host program of a request whose confirm routine forks (no exec): the
// child holds the agent connection and the callback connection, the
// routine tells the test and then never returns.
int gToldFd = -1;
int gHoldFd = -1;
int forkingConfirm(void*, const char*) {
  pid_t keeper = fork();
  if (keeper == 0) {
    char byte;
    while (read(gHoldFd, &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  char byte = 1;
  if (write(gToldFd, &byte, 1) != 1) _exit(kChildNoCall);
  for (;;) pause();
}

// Killed in its confirm routine, the host must not keep the board's request
// (and so the board) busy for as long as its forked child lives: the agent
// watches the requesting process itself.
TEST(RequestForkTest, HostKilledInItsConfirmEndsItsSessionWhateverItsChildHolds) {
  TempRuntimeRoot root("tavo-fork", {/*domainDirs=*/false});
  unsetenv("TAVO_AGENT_SOCKET");
  ASSERT_EQ(mkdir(TAVO_DOMAINS[3], 0755), 0);
  // The keeper outlives its parent; it is ours to reap.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  int go[2], told[2], hold[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(hold), 0);
  // Forked before the agent's threads exist.
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(go[1]);
    close(told[0]);
    close(hold[1]);
    gToldFd = told[1];
    gHoldFd = hold[0];
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(kChildNoServer);
    char sb4[] = "SB4";
    char* ids[] = {sb4};
    rapcm_confirm conf = {&forkingConfirm, nullptr};
    rapcm_change_state(3, RAPCM_CMD_CONFIGURE, RAPCM_BOARD_ID_NAME, 1, ids, nullptr, &conf, nullptr, nullptr, 0, 0, 0);
    _exit(kChildWrongAnswer);
  }
  close(go[0]);
  close(told[1]);
  close(hold[0]);

  ScriptedAgent agent;
  agent.setCallbacks({{AgentCallbackStep::kConfirm, std::string("configure SB4?")}});
  AgentServer server(agent);
  ASSERT_TRUE(server.start().ok());
  char byte = 1;
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  pollfd p = {told[0], POLLIN, 0};
  bool confirming = poll(&p, 1, 20000) == 1 && read(told[0], &byte, 1) == 1;
  kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(confirming) << "the host's confirm routine was never called";

  // The keeper still holds both connections; the session ends anyway.
  EXPECT_TRUE(server.waitForConnections(0, std::chrono::seconds(20), 1));
  EXPECT_EQ(agent.sessionsEnded().size(), 1u);
  ASSERT_EQ(agent.outcomes().size(), 1u);
  EXPECT_NE(agent.outcomes()[0].status, 0);

  close(hold[1]);
  while (waitpid(-1, &status, 0) > 0) {
  }
  server.stop();
  close(go[1]);
  close(told[0]);
}

}  // namespace
