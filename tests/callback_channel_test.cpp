// End to end over the rendezvous: a real server thread, a real proxy, in one
// process and with the agent side in a child process.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "tests/callback_fixture.h"

namespace {

constexpr uint32_t kReq = 0x5eed0001, kReply = 0x5eed0002;

// Distinct bytes per position, so a packet reassembled out of place shows.
std::string patterned(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / RAPCM_MSG_DATA_SIZE) % 26);
  return s;
}

class CallbackChannel : public CallbackTest {};

TEST_F(CallbackChannel, CallbacksReachTheCallersRoutinesOnTheServerThread) {
  struct Case {
    const char* name;
    int answer;
    const char* text;  // null: no text
    int response;      // what the agent side gets back
  };
  const std::string threePackets = patterned(2 * RAPCM_MSG_DATA_SIZE + 100);
  const std::string exactlyOnePacket = patterned(RAPCM_MSG_DATA_SIZE - 12 - 8);
  const Case cases[] = {
      {"answered yes", 1, "Unconfigure board SB3?", 1},
      {"answered no", 0, "Power off slot IO7?", 0},
      {"no text", 1, nullptr, 1},
      {"empty text", 0, "", 0},
      {"text over three packets", 1, threePackets.c_str(), 1},
      {"text filling one packet", 0, exactlyOnePacket.c_str(), 0},
      {"answer wider than 16 bits", -1, "x", 65535},
  };
  RapcmCallback server(4, 7, kReq, kReply, &confirm, &message);
  RapcmCallbackProxy proxy(4, 7, kReq, kReply);

  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    confirms.answer = c.answer;
    confirm_callback_params_t cp = {&confirm, const_cast<char*>(c.text), 12345};
    EXPECT_EQ(proxy.callConfirm(&cp), 0);
    EXPECT_EQ(cp.response, c.response);
    msg_callback_params_t mp = {&message, const_cast<char*>(c.text)};
    EXPECT_EQ(proxy.callMessage(&mp), 0);
    expected.push_back(c.text ? c.text : "<null>");
  }
  EXPECT_EQ(confirms.texts, expected);
  EXPECT_EQ(messages.texts, expected);
  for (auto* r : {&confirms, &messages})
    for (pthread_t t : r->threads) {
      EXPECT_TRUE(pthread_equal(t, watch.thread(server)));
      EXPECT_FALSE(pthread_equal(t, pthread_self()));
    }
  EXPECT_EQ(failures().size(), 0u);
}

volatile sig_atomic_t gChildSignals;
void onChild(int) { gChildSignals = gChildSignals + 1; }

// A host's SIGCHLD handler (with SA_RESTART, as hosts install it) runs each
// time one of its children exits, on whichever thread has the signal
// unblocked: it must cost no callback, no packet and no part of one.
TEST_F(CallbackChannel, ExitingChildrenOfTheHostCostNoCallback) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onChild;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
  gChildSignals = 0;
  const std::string big = patterned(1 << 20);
  constexpr size_t kConfirms = 500, kMessages = 8;
  {
    RapcmCallback server(10, 4, kReq, kReply, &confirm, &message);
    RapcmCallbackProxy proxy(10, 4, kReq, kReply);
    std::atomic<bool> done{false};
    std::thread spawner([&] {
      // Blocked here, so that every SIGCHLD lands on one of the other threads.
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &chld, nullptr);
      while (!done) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid > 0) waitpid(pid, nullptr, 0);
      }
    });
    for (size_t i = 0; i < kConfirms; ++i) {
      confirm_callback_params_t cp = {&confirm, const_cast<char*>("Go on?"), 0};
      ASSERT_EQ(proxy.callConfirm(&cp), 0) << "confirm " << i;
      EXPECT_EQ(cp.response, 1);
    }
    for (size_t i = 0; i < kMessages; ++i) {
      msg_callback_params_t mp = {&message, const_cast<char*>(big.c_str())};
      ASSERT_EQ(proxy.callMessage(&mp), 0) << "message " << i;
    }
    done = true;
    spawner.join();
  }
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_GT(gChildSignals, 0);
  EXPECT_EQ(confirms.calls(), kConfirms);
  ASSERT_EQ(messages.calls(), kMessages);
  for (const std::string& text : messages.texts) EXPECT_TRUE(text == big);
  EXPECT_TRUE(failures().empty());
}

// What the caller's routines see of their thread's signal mask.
struct MaskProbe {
  sigset_t seen;
  static int confirm(void* app, const char*) {
    pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<MaskProbe*>(app)->seen);
    return 1;
  }
};

// The host's asynchronous signals never run on the server thread, and the
// thread that made the server keeps its own mask.
TEST_F(CallbackChannel, ServerThreadBlocksTheHostsSignalsAndLeavesTheCallersMaskAlone) {
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  MaskProbe probe;
  rapcm_confirm probing = {&MaskProbe::confirm, &probe};
  {
    RapcmCallback server(11, 0, kReq, kReply, &probing, &message);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    RapcmCallbackProxy proxy(11, 0, kReq, kReply);
    confirm_callback_params_t cp = {&probing, const_cast<char*>("mask?"), 0};
    ASSERT_EQ(proxy.callConfirm(&cp), 0);
  }
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE}) {
    EXPECT_TRUE(sigismember(&probe.seen, sig)) << strsignal(sig);
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(sigismember(&probe.seen, sig)) << strsignal(sig);
}

// The agent side of a session, as a child process would run it. Returns an
// exit status naming the first step that went wrong.
int agentSide(rapcm_confirm* confirm, rapcm_msg* message, const std::string& longText) {
  try {
    RapcmCallbackProxy proxy(9, 2, kReq, kReply);
    confirm_callback_params_t yes = {confirm, const_cast<char*>("Replace board SB5?"), 0};
    if (proxy.callConfirm(&yes) != 0 || yes.response != 1) return 10;
    msg_callback_params_t progress = {message, const_cast<char*>(longText.c_str())};
    if (proxy.callMessage(&progress) != 0) return 11;
    msg_callback_params_t empty = {message, nullptr};
    if (proxy.callMessage(&empty) != 0) return 12;
    return 0;
  } catch (RapcmCallbackProxyException& e) {
    return 20;
  }
}

bool waitExit(pid_t pid, int& status) {
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd pfd = {pidfd, POLLIN, 0};
  bool exited = pidfd >= 0 && poll(&pfd, 1, kWaitSeconds * 1000) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!exited) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return exited;
}

TEST_F(CallbackChannel, AgentSideInAnotherProcess) {
  const std::string longText = patterned(3 * RAPCM_MSG_DATA_SIZE);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forked before the server thread exists: the child holds no one's locks.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[1]);
    char go;
    _exit(read(ready[0], &go, 1) == 1 ? agentSide(&confirm, &message, longText) : 30);
  }
  close(ready[0]);
  int status = -1;
  {
    RapcmCallback server(9, 2, kReq, kReply, &confirm, &message);
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    ASSERT_TRUE(waitExit(pid, status));
    // The child's proxy is gone with it: the loop ends by itself.
    EXPECT_TRUE(watch.waitExited(server));
    EXPECT_FALSE(watch.connected(server));
  }
  close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(confirms.texts, std::vector<std::string>{"Replace board SB5?"});
  EXPECT_EQ(messages.texts, (std::vector<std::string>{longText, "<null>"}));
  EXPECT_EQ(failures().size(), 0u);
}

}  // namespace
