// The TLS link on its own, both ends in this process over loopback: what
// crosses it whole, what is refused, and when it is declared dead.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavo/TavoLog.h>
#include "agent/AgentServer.h"
#include "plugin/platform/AgentOperations.h"
#include "remote/RemoteHello.h"
#include "remote/RemoteListener.h"
#include "remote/RemoteNet.h"
#include "remote/RemoteProtocol.h"
#include "remote/TlsLink.h"
#include "tests/cli_process.h"

using namespace tavo;

namespace {

class RemoteLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // as the daemon has it
    certs_ = new CliRoot;
    CliResult r = cliRun({MAKE_TLS_CERTS, certs_->path()}, cliEnvironment(certs_->path()), 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    std::string why;
    listenFd_ = remoteListen("127.0.0.1", 0, port_, why);
    ASSERT_GE(listenFd_, 0) << why;
    server_.reset(new TlsContext(TlsContext::SERVER, files("platform")));
    client_.reset(new TlsContext(TlsContext::CLIENT, files("host")));
    Status loaded = server_->load();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    loaded = client_->load();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
  }
  void TearDown() override { close(listenFd_); }

  static TlsFiles files(const std::string& name) {
    TlsFiles f;
    f.cert = certs_->file(name + ".crt");
    f.key = certs_->file(name + ".key");
    f.ca = certs_->file("ca.crt");
    return f;
  }

  // The platform's end of the next connection, after its handshake.
  std::unique_ptr<TlsLink> acceptLink(int keepaliveMs) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<const TlsLoaded> keep;
    std::string why;
    SSL* ssl = server_->newSsl("", keep, why);
    std::unique_ptr<TlsLink> link(new TlsLink(fd, ssl, keep, "host"));
    if (!link->handshake(true, 10000, keepaliveMs, why)) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    return link;
  }

  std::unique_ptr<TlsLink> connectLink(int keepaliveMs) {
    std::string why;
    int fd = remoteConnect("127.0.0.1", port_, 10000, why);
    if (fd < 0) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    std::shared_ptr<const TlsLoaded> keep;
    SSL* ssl = client_->newSsl("127.0.0.1", keep, why);
    std::unique_ptr<TlsLink> link(new TlsLink(fd, ssl, keep, "platform"));
    if (!link->handshake(false, 10000, keepaliveMs, why)) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    return link;
  }

  // Both ends, the platform's first.
  std::pair<std::unique_ptr<TlsLink>, std::unique_ptr<TlsLink>> pair(int keepaliveMs = 100) {
    auto accepted = std::async(std::launch::async, [&] { return acceptLink(keepaliveMs); });
    std::unique_ptr<TlsLink> host = connectLink(keepaliveMs);
    return {accepted.get(), std::move(host)};
  }

  // A host end driven by hand with raw SSL calls, past its handshake, and
  // the platform's link for it.
  struct RawHost {
    int fd = -1;
    SSL* ssl = nullptr;
    std::shared_ptr<const TlsLoaded> keep;
    std::unique_ptr<TlsLink> platform;
    ~RawHost() {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
  };
  void rawHost(RawHost& raw, int keepaliveMs) {
    std::string why;
    raw.fd = remoteConnect("127.0.0.1", port_, 10000, why);
    ASSERT_GE(raw.fd, 0) << why;
    auto accepted = std::async(std::launch::async, [&] { return acceptLink(keepaliveMs); });
    raw.ssl = client_->newSsl("127.0.0.1", raw.keep, why);
    SSL_set_fd(raw.ssl, raw.fd);
    ASSERT_EQ(SSL_connect(raw.ssl), 1);
    raw.platform = accepted.get();
    ASSERT_TRUE(raw.platform);
  }

  static CliRoot* certs_;
  std::unique_ptr<TlsContext> server_, client_;
  int listenFd_ = -1;
  unsigned port_ = 0;
};

CliRoot* RemoteLinkTest::certs_ = nullptr;

TEST_F(RemoteLinkTest, LargeFramesCrossWholeBetweenKeepalives) {
  auto [platform, host] = pair(300);
  ASSERT_TRUE(platform && host);
  // About what a packed snapshot of 10,000 devices takes, many times over.
  std::vector<char> big(16u << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 12));
  for (int round = 0; round < 2; ++round) {
    AgentMessage m;
    m.putBytes(AGENT_KEY_PACKED, big.data(), big.size());
    m.putInt32(AGENT_KEY_RESULT, round);
    ASSERT_EQ(platform->send(m), AGENT_IO_OK) << platform->failure();
    AgentMessage got;
    ASSERT_EQ(host->recv(got), AGENT_IO_OK) << host->failure();
    std::vector<char> bytes;
    int32_t result = -1;
    EXPECT_TRUE(got.getBytes(AGENT_KEY_PACKED, bytes) && bytes == big);
    EXPECT_TRUE(got.getInt32(AGENT_KEY_RESULT, result) && result == round);
  }
  EXPECT_EQ(platform->failure(), "");
}

TEST_F(RemoteLinkTest, FrameOverTheLimitIsRefusedOnBothEnds) {
  auto [platform, host] = pair();
  ASSERT_TRUE(platform && host);
  std::vector<char> tooBig(AGENT_MAX_FRAME);
  AgentMessage m;
  m.putBytes(AGENT_KEY_PACKED, tooBig.data(), tooBig.size());
  EXPECT_EQ(host->send(m), AGENT_IO_MALFORMED);  // its packed form passes the limit
  host->close();

  // A peer that announces one anyway ends the link at the header.
  RawHost raw;
  ASSERT_NO_FATAL_FAILURE(rawHost(raw, 1000));
  uint32_t len = htonl(AGENT_MAX_FRAME + 1);
  ASSERT_EQ(SSL_write(raw.ssl, &len, sizeof len), int(sizeof len));
  AgentMessage got;
  EXPECT_EQ(raw.platform->recv(got), AGENT_IO_MALFORMED);
  EXPECT_NE(raw.platform->failure().find("over the limit"), std::string::npos) << raw.platform->failure();
}

TEST_F(RemoteLinkTest, SilentPeerIsDeadAfterThreeIntervals) {
  RawHost raw;
  ASSERT_NO_FATAL_FAILURE(rawHost(raw, 100));
  // The peer completed TLS and then says nothing: no close, no keepalive.
  AgentMessage got;
  EXPECT_EQ(raw.platform->recv(got), AGENT_IO_FAILED);
  EXPECT_EQ(raw.platform->failure(), "nothing heard for 300 ms");
}

// A peer that reads nothing: the write of a long frame fails within its
// bound, and nothing on this end spins while it waits.
TEST_F(RemoteLinkTest, StalledLongWriteFailsWithoutSpinning) {
  RawHost raw;
  ASSERT_NO_FATAL_FAILURE(rawHost(raw, 300));
  std::vector<char> big(32u << 20, 'x');  // more than both ends' buffers hold
  AgentMessage m;
  m.putBytes(AGENT_KEY_PACKED, big.data(), big.size());
  auto ms = [](clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
  };
  long cpuBefore = ms(CLOCK_PROCESS_CPUTIME_ID), wallBefore = ms(CLOCK_MONOTONIC);
  EXPECT_EQ(raw.platform->send(m), AGENT_IO_FAILED);
  long wall = ms(CLOCK_MONOTONIC) - wallBefore, used = ms(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
  EXPECT_LT(wall, 10000);
  // Waiting three intervals takes no CPU; packing and sending what fits
  // takes little of it.
  EXPECT_LT(used, wall / 2) << raw.platform->failure();
}

TEST_F(RemoteLinkTest, HelloVersionMismatchIsRefusedNamingBothVersions) {
  {
    auto [platform, host] = pair();
    ASSERT_TRUE(platform && host);
    AgentMessage hello;
    hello.putInt32(REMOTE_KEY_LINK, REMOTE_HELLO);
    hello.putInt32(REMOTE_KEY_VERSION, 99);
    hello.putInt32(REMOTE_KEY_KEEPALIVE_MS, 100);
    ASSERT_EQ(host->send(hello), AGENT_IO_OK);
    std::string why;
    EXPECT_FALSE(remoteHelloPlatform(*platform, why));
    EXPECT_EQ(why, "protocol version mismatch: the host speaks version 99, this platform version 1");
    AgentMessage answer;
    ASSERT_EQ(host->recv(answer), AGENT_IO_OK);
    int32_t result = 0;
    AgentText error;
    EXPECT_TRUE(answer.getInt32(REMOTE_KEY_RESULT, result) && result != 0);
    EXPECT_TRUE(answer.getText(REMOTE_KEY_ERROR, error) && error == why);
  }
  {
    auto [platform, host] = pair();
    ASSERT_TRUE(platform && host);
    AgentMessage answer;
    answer.putInt32(REMOTE_KEY_LINK, REMOTE_HELLO);
    answer.putInt32(REMOTE_KEY_VERSION, 2);
    answer.putInt32(REMOTE_KEY_RESULT, 0);
    ASSERT_EQ(platform->send(answer), AGENT_IO_OK);
    std::string why;
    EXPECT_FALSE(remoteHelloHost(*host, 100, nullptr, why));
    EXPECT_EQ(why, "protocol version mismatch: the platform speaks version 2, this host version 1");
  }
}

// A wait that the interval would end, if it were what ended it.
constexpr auto kPromptly = std::chrono::seconds(20);
constexpr int kLongKeepaliveMs = 60000;

TEST_F(RemoteLinkTest, ReceiverGetsFramesAtOnceWithoutThePumpsInterval) {
  // A frame right behind the handshake (as a host sends its hello) may
  // be read with the handshake's last record.
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, 7);
  auto accepted = std::async(std::launch::async, [&] { return acceptLink(kLongKeepaliveMs); });
  std::unique_ptr<TlsLink> host = connectLink(kLongKeepaliveMs);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->send(m), AGENT_IO_OK);
  std::unique_ptr<TlsLink> platform = accepted.get();
  ASSERT_TRUE(platform);
  for (int round = 0; round < 3; ++round) {
    auto got = std::async(std::launch::async, [&] {
      AgentMessage frame;
      int32_t v = 0;
      return platform->recv(frame) == AGENT_IO_OK && frame.getInt32(AGENT_KEY_RESULT, v) ? v : -1;
    });
    ASSERT_EQ(got.wait_for(kPromptly), std::future_status::ready) << "round " << round;
    EXPECT_EQ(got.get(), 7);
    ASSERT_EQ(host->send(m), AGENT_IO_OK);
  }
  // Nobody receives on the host's end: a peer that closed shows on check().
  EXPECT_TRUE(host->check());
  platform->close();
  auto dead = std::async(std::launch::async, [&] {
    // The close_notify and the FIN may come a moment after close() returns.
    while (host->check()) std::this_thread::yield();
    return host->failure();
  });
  ASSERT_EQ(dead.wait_for(kPromptly), std::future_status::ready);
  EXPECT_NE(dead.get(), "");
}

TEST_F(RemoteLinkTest, IdleLimitEndsAKeptLinkOnBothEnds) {
  auto [platform, host] = pair(100);
  ASSERT_TRUE(platform && host);
  host->setIdleLimit(300);
  // The platform's end, waiting for the next use, sees the close.
  AgentMessage got;
  EXPECT_NE(platform->recv(got), AGENT_IO_OK);
  EXPECT_EQ(host->failure(), "idle for 300 ms");
  EXPECT_FALSE(host->check());

  // Lifted before it passes, the link lives on.
  auto [platform2, host2] = pair(100);
  ASSERT_TRUE(platform2 && host2);
  host2->setIdleLimit(300);
  host2->setIdleLimit(0);
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, 1);
  // A structured binding cannot be captured before C++20.
  TlsLink* platformEnd = platform2.get();
  auto later = std::async(std::launch::async, [&] { return platformEnd->recv(got); });
  // Keepalives (every 100 ms) keep both ends alive meanwhile.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(900)), std::future_status::timeout);
  ASSERT_EQ(host2->send(m), AGENT_IO_OK);
  EXPECT_EQ(later.get(), AGENT_IO_OK);
  EXPECT_EQ(host2->failure(), "");
}

// Change_state asks one confirm and one message, and says in its error
// text what the host answered.
class EchoHandler : public AgentHandlerBase {
 public:
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int) override {
    int answer = -1;
    int confirm = call.callConfirm("Configure SB3?", &answer);
    int message = call.callMessage(nullptr);
    call.setErrorText("confirm " + std::to_string(confirm) + " answer " + std::to_string(answer) + ", message " +
                      std::to_string(message) + ", session " + std::to_string(call.session().session) +
                      (call.hasConfirm() && !call.hasMessage() ? ", confirm record only" : ""));
    return RAPCM_OK;
  }
};

TEST_F(RemoteLinkTest, PlatformEndServesTheHandlerInTheSessionsOrder) {
  EchoHandler handler;
  AgentServer agent(handler);  // lends handler and numbers; not listening
  RemoteListener listener(*server_, RemoteLimits(), agent);
  std::string why;
  Status listening = listener.start("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << listening.message();
  const AgentOperation& sessionOp = *agentOperation(AGENT_OP_SESSION_REQUEST);
  const AgentOperation& changeOp = *agentOperation(AGENT_OP_CHANGE_STATE);
  AgentRequestArgs args;
  args.domain = 2;
  args.confp = {true, 1, 2};
  args.errstringGiven = true;
  AgentMessage sessionRequest, changeState;
  agentPutRequest(sessionOp, args, sessionRequest);
  agentPutRequest(changeOp, args, changeState);
  auto open = [&](const AgentMessage& first) {
    int fd = remoteConnect("127.0.0.1", listener.port(), 10000, why);
    std::shared_ptr<const TlsLoaded> keep;
    std::unique_ptr<TlsLink> link(new TlsLink(fd, client_->newSsl("127.0.0.1", keep, why), keep, "platform"));
    EXPECT_TRUE(link->handshake(false, 10000, 1000, why) && remoteHelloHost(*link, 1000, &first, why)) << why;
    return link;
  };
  auto result = [](TlsLink& link, AgentReplyArgs* reply = nullptr) {
    AgentMessage m;
    int32_t r = -1;
    if (link.recv(m) != AGENT_IO_OK) return -1;
    if (reply) {
      EXPECT_EQ(agentGetReply(*agentOperation(AGENT_OP_CHANGE_STATE), m, *reply), nullptr);
    }
    return m.getInt32(AGENT_KEY_RESULT, r) ? int(r) : -1;
  };
  auto answer = [](TlsLink& link, RemoteFrame kind, int status, int value) {
    AgentMessage call, back;
    int32_t got = 0;
    ASSERT_EQ(link.recv(call), AGENT_IO_OK);
    EXPECT_TRUE(call.getInt32(REMOTE_KEY_LINK, got) && got == kind);
    back.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
    back.putInt32(REMOTE_KEY_STATUS, status);
    back.putInt32(REMOTE_KEY_ANSWER, value);
    ASSERT_EQ(link.send(back), AGENT_IO_OK);
  };
  AgentMessage end;
  end.putInt32(REMOTE_KEY_LINK, REMOTE_SESSION_END);

  // The host's statuses reach the handler as they are: a rejected message
  // is no delivered one. The link then carries the next session.
  std::unique_ptr<TlsLink> link = open(sessionRequest);
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      ASSERT_EQ(link->send(sessionRequest), AGENT_IO_OK);
    }
    ASSERT_EQ(result(*link), 0);
    ASSERT_EQ(link->send(changeState), AGENT_IO_OK);
    answer(*link, REMOTE_CONFIRM, 0, 1);
    answer(*link, REMOTE_MESSAGE, TAVO_CALLBACK_NO_CONNECTION, 0);
    AgentReplyArgs reply;
    ASSERT_EQ(result(*link, &reply), RAPCM_OK);
    // The session's number is free again once the host has ended it.
    EXPECT_EQ(reply.errstring.value_or(""), "confirm 0 answer 1, message " +
                                                std::to_string(TAVO_CALLBACK_NO_CONNECTION) +
                                                ", session 0, confirm record only");
    if (round == 0) {
      ASSERT_EQ(link->send(end), AGENT_IO_OK);
      continue;
    }
    // A second request in one session is refused, and the link ends.
    ASSERT_EQ(link->send(changeState), AGENT_IO_OK);
    EXPECT_EQ(result(*link), TAVO_AGENT_PROTOCOL_ERROR);
    EXPECT_EQ(result(*link), -1);
  }
  // So is a request before any session.
  link = open(changeState);
  EXPECT_EQ(result(*link), TAVO_AGENT_PROTOCOL_ERROR);
  EXPECT_EQ(result(*link), -1);
  link.reset();
  listener.stop();
}

}  // namespace
