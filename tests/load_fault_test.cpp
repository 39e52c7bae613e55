// The agent side killed (SIGKILL) in the middle of a callback. The agent is
// a child process, forked while this process has no other thread, that
// waits for a go on a pipe. The kill lands at a point the test controls:
// inside the caller's routine (the agent is then waiting for the answer),
// or while the server thread is held up inside a multi-packet receive.
// Afterwards the program's side has returned or ended, nothing is left
// open or running, and a new session on the same domain works.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include <tavo/rapcm.h>
#include "agent/AgentServer.h"
#include "tests/callback_fixture.h"
#include "tests/support/LogCapture.h"

using namespace tavo;

namespace {

constexpr uint32_t kReq = 0xfa170001, kReply = 0xfa170002;
constexpr unsigned kDomain = 5, kSession = 3;

std::atomic<pid_t> gAgent{0};

// Kills the agent and reaps it; from then on its end of every connection
// is closed.
void killAgent() {
  pid_t pid = gAgent.exchange(0);
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The agent process: waits for the go, runs body, never returns.
pid_t forkAgent(int goFd, const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    char go;
    if (read(goFd, &go, 1) == 1) body();
    _exit(0);
  }
  gAgent = pid;
  return pid;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void go() { EXPECT_EQ(write(fd[1], "g", 1), 1); }
};

int killingConfirm(void*, const char*) {
  killAgent();
  return 1;
}
int killingMessage(void*, const char*) {
  killAgent();
  return 0;
}

// A confirm round trip in this process on the same domain and session.
void expectSessionWorks() {
  Recorder r;
  rapcm_confirm confirm = {&Recorder::confirm, &r};
  RapcmCallback server(kDomain, kSession, kReq, kReply, &confirm, nullptr);
  RapcmCallbackProxy proxy(kDomain, kSession, kReq, kReply);
  confirm_callback_params_t p = {&confirm, const_cast<char*>("again?"), 0};
  EXPECT_EQ(proxy.callConfirm(&p), 0);
  EXPECT_EQ(p.response, 1);
  EXPECT_EQ(r.calls(), 1u);
}

class AgentKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    warmUp(nullptr, nullptr);
    fdsBefore_ = openFds();
    threadsBefore_ = liveThreads();
  }
  void TearDown() override {
    killAgent();  // should a case fail early
    EXPECT_EQ(threadsSettledAt(threadsBefore_), threadsBefore_);
    EXPECT_EQ(openFds(), fdsBefore_);
  }
  LogCapture log;
  ServerWatch watch;
  RuntimeRoot root;
  size_t fdsBefore_ = 0, threadsBefore_ = 0;
};

// The routine kills the agent while the agent waits for its answer: the
// answer cannot be sent, and the server thread ends on the closed
// connection.
TEST_F(AgentKilled, InsideTheCallersRoutine) {
  struct Case {
    const char* name;
    bool confirm;
  };
  for (const Case& c : {Case{"confirm", true}, Case{"message", false}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    Pipe go;
    rapcm_confirm confirm = {killingConfirm, nullptr};
    rapcm_msg message = {killingMessage, nullptr};
    forkAgent(go.fd[0], [&] {
      RapcmCallbackProxy proxy(kDomain, kSession, kReq, kReply);
      if (c.confirm) {
        confirm_callback_params_t p = {&confirm, const_cast<char*>("Unconfigure SB3?"), 0};
        proxy.callConfirm(&p);
      } else {
        msg_callback_params_t p = {&message, const_cast<char*>("SB3: unconfiguring")};
        proxy.callMessage(&p);
      }
      _exit(3);  // killed before the answer, never here
    });
    {
      RapcmCallback server(kDomain, kSession, kReq, kReply, &confirm, &message);
      go.go();
      ASSERT_TRUE(watch.waitExited(server));
      EXPECT_FALSE(watch.connected(server));
    }
    EXPECT_EQ(gAgent.load(), 0) << "the routine was never called";
    EXPECT_EQ(log.with(TAVO_MSG_SEND_FAILED).size(), 1u);
    expectSessionWorks();
  }
}

// A long text is on its way when the agent dies. The server thread writes
// one line to standard error per packet received; standard error is made a
// one-page pipe that the test reads, so the thread is held inside the
// receive once the pipe is full and the agent cannot finish its send.
TEST_F(AgentKilled, InTheMiddleOfAMultiPacketSend) {
  const std::string longText(4 << 20, 'x');  // about a thousand packets
  Pipe go;
  Recorder messages;
  rapcm_msg message = {&Recorder::message, &messages};
  forkAgent(go.fd[0], [&] {
    RapcmCallbackProxy proxy(kDomain, kSession, kReq, kReply);
    msg_callback_params_t p = {&message, const_cast<char*>(longText.c_str())};
    proxy.callMessage(&p);
    _exit(3);
  });

  Pipe err;
  ASSERT_GE(fcntl(err.fd[1], F_SETPIPE_SZ, 4096), 0);
  fflush(stderr);
  int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  dup2(err.fd[1], 2);
  std::string lines;
  {
    RapcmCallback server(kDomain, kSession, kReq, kReply, nullptr, &message);
    go.go();
    // The second packet is in: the message is under way.
    char buf[256];
    while (lines.find("received message 2 of ") == std::string::npos) {
      struct pollfd pfd = {err.fd[0], POLLIN, 0};
      if (poll(&pfd, 1, kWaitSeconds * 1000) != 1) break;
      ssize_t n = read(err.fd[0], buf, sizeof buf);
      if (n <= 0) break;
      lines.append(buf, size_t(n));
    }
    EXPECT_NE(lines.find("received message 2 of "), std::string::npos);
    killAgent();
    // Let the thread go on: it reads what the agent had queued, then meets
    // the hang-up.
    std::thread drain([&] {
      ssize_t n;
      while ((n = read(err.fd[0], buf, sizeof buf)) > 0) lines.append(buf, size_t(n));
    });
    EXPECT_TRUE(watch.waitExited(server));
    dup2(savedStderr, 2);
    close(savedStderr);
    err.closeEnd(1);
    drain.join();
  }
  EXPECT_EQ(messages.calls(), 0u);
  const size_t packets = (longText.size() + 8 + 12 + RAPCM_MSG_DATA_SIZE - 1) / RAPCM_MSG_DATA_SIZE;
  EXPECT_EQ(lines.find("received message " + std::to_string(packets) + " of"), std::string::npos)
      << "the whole message arrived before the kill";
  expectSessionWorks();
}

// The configuration agent of a full request, in the child process: its
// change_state asks for a confirmation and then for two messages.
class ConfirmingAgent : public AgentHandlerBase {
 public:
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int) override {
    int answer = 0;
    int rc = call.callConfirm("Configure SB3?", &answer);
    if (rc == 0) rc = call.callMessage("SB3: configuring");
    if (rc == 0) rc = call.callMessage("SB3: configured");
    return rc == 0 && answer == 1 ? RAPCM_OK : RAPCM_ERROR;
  }
};

rapcm_err_t configureSB3(rapcm_confirm* confirm, rapcm_msg* message) {
  char name[] = "SB3";
  char* ids[] = {name};
  return rapcm_change_state(kDomain, RAPCM_CMD_CONFIGURE, RAPCM_BOARD_ID_NAME, 1, ids, nullptr, confirm, message,
                            nullptr, 0, 0, 0);
}

// Through the entry point: the agent dies while the caller's confirm
// routine runs; the request returns a status instead of hanging.
TEST_F(AgentKilled, DuringAFullRequestTheEntryPointReturnsAStatus) {
  Pipe go, ready;
  forkAgent(go.fd[0], [&] {
    ConfirmingAgent handler;
    AgentServer agent(handler);
    char started = agent.start().ok() ? 'L' : 'F';
    if (write(ready.fd[1], &started, 1) != 1) _exit(4);
    char never;
    while (read(go.fd[0], &never, 1) != 0) {
    }
    _exit(0);
  });
  go.go();
  char started = 0;
  ASSERT_EQ(read(ready.fd[0], &started, 1), 1);
  ASSERT_EQ(started, 'L');

  Recorder messages;
  rapcm_confirm confirm = {killingConfirm, nullptr};
  rapcm_msg message = {&Recorder::message, &messages};
  EXPECT_EQ(configureSB3(&confirm, &message), TAVO_AGENT_CONNECTION_LOST);
  EXPECT_EQ(gAgent.load(), 0) << "the routine was never called";
  EXPECT_EQ(messages.calls(), 0u);

  // A new agent, and a new request on the same domain, go through.
  ConfirmingAgent handler;
  AgentServer agent(handler);
  ASSERT_EQ(agent.start().code(), 0);
  Recorder confirms;
  rapcm_confirm answering = {&Recorder::confirm, &confirms};
  EXPECT_EQ(configureSB3(&answering, &message), RAPCM_OK);
  EXPECT_EQ(confirms.calls(), 1u);
  EXPECT_EQ(messages.calls(), 2u);
  agent.stop();
}

}  // namespace
