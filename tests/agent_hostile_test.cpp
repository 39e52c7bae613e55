// Clients that hold what they can: sessions and threads by sending nothing,
// memory by declaring long frames, the HKB door by posting slowly; agents
// that stall a caller; a socket path that names someone's file. Each case
// ends with a normal request that is served.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include "agent/HkbService.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/KelvoEvent.h"
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/platform/TavoSocket.h"
#include "tests/support/AgentClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

using namespace tavo;

namespace {

constexpr int kWaitMs = 20000;

// Descriptors closed when the test is done with them.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
  int add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

int32_t resultOf(const AgentMessage& m) {
  int32_t r = -12345;
  m.getInt32(AGENT_KEY_RESULT, r);
  return r;
}

std::string errorOf(const AgentMessage& m) {
  AgentText t;
  m.getText(AGENT_KEY_ERRSTRING, t);
  return t.value_or("");
}

int connectWithSession(unsigned domain) {
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  AgentMessage reply;
  if (fd < 0 || agentSend(fd, testSessionRequest(domain)) != AGENT_IO_OK || testRecvReply(fd, reply) != AGENT_IO_OK ||
      resultOf(reply) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Waits for the server to close fd (after an answer, perhaps); true when it did.
bool closedByServer(int fd) {
  AgentMessage m;
  int rc;
  do rc = agentRecv(fd, m, kWaitMs);
  while (rc == AGENT_IO_OK);
  return rc == AGENT_IO_CLOSED || rc == AGENT_IO_FAILED;
}

TEST(AgentHostileTest, SilentConnectionsAreDroppedAndTheirSessionsFreed) {
  AgentLimits limits;
  limits.idle = std::chrono::milliseconds(300);
  AgentRuntime rt(true, true, limits);
  ASSERT_TRUE(rt.started);
  LogCapture log;
  Fds held;
  for (unsigned i = 0; i < TAVO_SESSIONS_PER_DOMAIN; ++i) ASSERT_GE(held.add(connectWithSession(3)), 0) << i;
  int quiet = held.add(tavoUnixConnect(tavoAgentSocketPath()));  // never asks at all
  ASSERT_GE(quiet, 0);
  // A half-sent frame is no more than silence.
  int half = held.add(tavoUnixConnect(tavoAgentSocketPath()));
  uint32_t len = htonl(100);
  ASSERT_EQ(tavoWriteAll(half, &len, sizeof len), 0);

  for (int fd : held.fds) EXPECT_TRUE(closedByServer(fd));
  ASSERT_TRUE(rt.idle(TAVO_SESSIONS_PER_DOMAIN + 2));
  EXPECT_EQ(rt.agent.sessionsEnded().size(), size_t(TAVO_SESSIONS_PER_DOMAIN));
  EXPECT_TRUE(
      log.contains("AgentServer: no whole request frame within 300 ms of the session's grant, connection dropped, "
                   "session 0 of domain id = D released"));
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
}

struct CapCase {
  const char* name;
  size_t connections, perUid;
  const char* says;
  AgentRefusal reason;
};

// Root's own connections have a cap of their own, which members' caps
// (shared_root_test) never reach into; a refusal says so in words, as a
// status the caller reports as an agent it cannot reach, not a malformed
// message.
TEST(AgentHostileTest, ConnectionsPastTheCapsAreRefusedAtOnce) {
  const CapCase cases[] = {
      {"root's cap", 4, 2, "the agent refused the connection: too many connections of root and the server's user (4)",
       kRefusedTotalCap},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLimits limits;
    limits.connections = c.connections;
    limits.perUid = c.perUid;
    AgentRuntime rt(true, true, limits);
    ASSERT_TRUE(rt.started);
    {
      Fds held;
      for (int i = 0; i < 4; ++i) ASSERT_GE(held.add(tavoUnixConnect(tavoAgentSocketPath())), 0);
      ASSERT_TRUE(rt.server.waitForConnections(4, std::chrono::milliseconds(kWaitMs), 4));
      int extra = held.add(tavoUnixConnect(tavoAgentSocketPath()));
      ASSERT_GE(extra, 0);
      AgentMessage refusal;
      ASSERT_EQ(testRecvReply(extra, refusal), AGENT_IO_OK);
      EXPECT_EQ(resultOf(refusal), TAVO_AGENT_UNREACHABLE);
      EXPECT_EQ(errorOf(refusal), c.says);
      EXPECT_TRUE(closedByServer(extra));
      EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), TAVO_AGENT_UNREACHABLE);
      EXPECT_EQ(rt.server.accepted(), 4u);
      // Counted for the watchers by the reason they were refused.
      AgentListenerCounts counts = rt.server.figures().connections;
      EXPECT_EQ(counts.open, 4u);
      for (size_t r = 0; r < kRefusals; ++r)
        EXPECT_EQ(counts.refused[r], r == size_t(c.reason) ? 2u : 0u) << agentRefusalName(AgentRefusal(r));
    }
    ASSERT_TRUE(rt.idle(4));
    EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
  }
}

TEST(AgentHostileTest, StalledFramesCannotTakeMoreThanTheBudget) {
  AgentLimits limits;
  limits.bufferedBytes = 4 << 20;
  AgentRuntime rt(true, true, limits);
  ASSERT_TRUE(rt.started);
  // Each declares a frame of nearly the limit, sends part of it and stalls:
  // two hold nearly half the budget each, the third finds no room.
  const std::string part(1800 * 1024, 'x');
  Fds held;
  for (int i = 0; i < 3; ++i) {
    int fd = held.add(tavoUnixConnect(tavoAgentSocketPath()));
    ASSERT_GE(fd, 0);
    uint32_t len = htonl(AGENT_MAX_FRAME - 1);
    ASSERT_EQ(tavoWriteAll(fd, &len, sizeof len), 0);
    int sent = tavoWriteAll(fd, part.data(), part.size());
    if (i < 2) {
      ASSERT_EQ(sent, 0);  // the third may find itself refused and closed
    }
  }
  int third = held.fds.back();
  AgentMessage refusal;
  ASSERT_EQ(testRecvReply(third, refusal), AGENT_IO_OK);
  EXPECT_EQ(resultOf(refusal), TAVO_AGENT_PROTOCOL_ERROR);
  // Small requests still fit beside the stalled frames.
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
}

// An agent at the socket that grants a session and then misbehaves as the
// case says until the test ends.
class StallingAgent {
 public:
  explicit StallingAgent(std::function<void(int fd, int stop)> stall) : stall_(std::move(stall)) {
    listenFd_ = tavoUnixListen(tavoAgentSocketPath(), 0600);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~StallingAgent() {
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
    close(listenFd_);
  }

 private:
  void run() {
    pollfd p = {listenFd_, POLLIN, 0};
    if (listenFd_ < 0 || poll(&p, 1, kWaitMs) != 1) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    AgentMessage request, grant;
    if (agentRecv(fd, request, kWaitMs) == AGENT_IO_OK) {
      grant.putInt32(AGENT_KEY_RESULT, 0);
      grant.putUint32(AGENT_KEY_SESSION, 0);
      grant.putUint32(AGENT_KEY_RANDOM_REQ, 1);
      grant.putUint32(AGENT_KEY_RANDOM_REPLY, 2);
      if (agentSend(fd, grant) == AGENT_IO_OK && agentRecv(fd, request, kWaitMs) == AGENT_IO_OK) stall_(fd, stop_[0]);
    }
    close(fd);
  }
  std::function<void(int fd, int stop)> stall_;
  int listenFd_;
  int stop_[2];
  std::thread thread_;
};

// Waits up to ms for the test's end; true when it came.
bool stopped(int stop, int ms) {
  pollfd p = {stop, POLLIN, 0};
  return poll(&p, 1, ms) != 0;
}

struct KeepaliveInterval {
  explicit KeepaliveInterval(int ms) { agentSetKeepaliveInterval(ms); }
  ~KeepaliveInterval() { agentSetKeepaliveInterval(0); }
};

TEST(AgentHostileTest, StalledAgentFailsTheCallInsteadOfBlockingIt) {
  KeepaliveInterval interval(250);
  AgentRuntime rt(true, /*startServer=*/false);
  struct Stall {
    const char* name;
    std::function<void(int fd, int stop)> stall;
  };
  const Stall cases[] = {
      {"never answers", [](int, int stop) { stopped(stop, kWaitMs); }},
      {"trickles its answer",
       [](int fd, int stop) {
         uint32_t len = htonl(64);
         tavoWriteAll(fd, &len, sizeof len);
         for (int i = 0; i < 64 && !stopped(stop, 50); ++i) tavoWriteAll(fd, "x", 1);
       }},
  };
  LogCapture log;
  for (const Stall& c : cases) {
    SCOPED_TRACE(c.name);
    StallingAgent agent(c.stall);
    RapcmRequestProxy proxy(3);
    uint32_t session, req, reply;
    ASSERT_EQ(proxy.sessionRequest(session, req, reply, "C"), 0);
    EXPECT_EQ(proxy.ap_id_cmp("SB1", "SB2"), TAVO_AGENT_CONNECTION_LOST);
  }
  EXPECT_TRUE(log.contains("no keepalive or reply from the agent for 750 ms"));
  ASSERT_EQ(rt.server.start().code(), 0);
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
}

TEST(AgentHostileTest, LongOperationAndSlowConfirmAreKeptAlive) {
  KeepaliveInterval interval(250);
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  // The operation takes four intervals, and so does the person at the
  // confirm: each more than the caller's limit of three.
  rt.agent.setCallbacks({{AgentCallbackStep::kConfirm, std::string("unconfigure SB1?")}});
  rt.agent.setAction([](AgentRequest&, const AgentCallRecord&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the operation's own work
  });
  rapcm_confirm confirm{[](void*, const char*) {
                          std::this_thread::sleep_for(std::chrono::seconds(1));  // a person thinking
                          return 1;
                        },
                        nullptr};
  char* names[] = {const_cast<char*>("SB1")};
  EXPECT_EQ(rapcm_change_state(3, RAPCM_CMD_UNCONFIGURE, RAPCM_BOARD_ID_NAME, 1, names, nullptr, &confirm, nullptr,
                               nullptr, 0, 0, 0),
            RAPCM_OK);
  ASSERT_EQ(rt.agent.outcomes().size(), 1u);
  EXPECT_EQ(rt.agent.outcomes()[0].answer, 1);
}

TEST(AgentHostileTest, SlowAndSilentPostersDelayOnlyThemselves) {
  AgentRuntime rt;
  std::atomic<int> events{0};
  HkbService hkb([&](const KelvoEventFrame&) { return ++events, 0; });
  ASSERT_EQ(hkb.start().code(), 0);
  Fds held;
  for (int i = 0; i < 6; ++i) ASSERT_GE(held.add(tavoUnixConnect(tavoHkbDoorPath())), 0);
  int trickler = held.add(tavoUnixConnect(tavoHkbDoorPath()));
  ASSERT_GE(trickler, 0);
  ASSERT_EQ(tavoWriteAll(trickler, "K", 1), 0);
  // Served one after another, these would wait out the others' 10 s each.
  KelvoEventFrame frame;
  frame.setEventText("3:SB1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KelvoSendEvent(tavoHkbDoorPath().c_str(), 2, nullptr).sendIt(frame), 0);
  EXPECT_EQ(events.load(), 3);
}

TEST(AgentHostileTest, SocketPathNamingAnotherFileLeavesItAlone) {
  AgentRuntime rt(true, /*startServer=*/false);
  LogCapture log;
  const std::string path = rt.root.file("notes.txt");
  std::ofstream(path) << "keep me\n";
  EXPECT_EQ(rt.server.start(path).code(), EEXIST);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(log.contains("AgentServer, file: " + path + ": exists and is not a socket"));
  // An old socket of ours is replaced.
  close(tavoUnixListen(tavoAgentSocketPath(), 0600));
  ASSERT_EQ(rt.server.start().code(), 0);
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
}

}  // namespace
