// The TLS link on its own, both ends in this process over loopback: what
// crosses it whole, what is refused, and when it is declared dead.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

  // A host's link to a RemoteListener on port, past its hello with first.
  std::unique_ptr<TlsLink> openHost(unsigned port, const AgentMessage& first) {
    std::string why;
    int fd = remoteConnect("127.0.0.1", port, 10000, why);
    std::shared_ptr<const TlsLoaded> keep;
    std::unique_ptr<TlsLink> link(new TlsLink(fd, client_->newSsl("127.0.0.1", keep, why), keep, "platform"));
    EXPECT_TRUE(link->handshake(false, 10000, 1000, why) && remoteHelloHost(*link, 1000, {&first}, soon(), why)) << why;
    return link;
  }

  // Every frame of a use names it by the host's serial.
  static AgentMessage sessionFrame(int64_t serial, const char* host = "0123456789abcdef") {
    AgentMessage m;
    agentPutRequest(*agentOperation(AGENT_OP_SESSION_REQUEST), requestArgs(), m);
    m.putText(REMOTE_KEY_HOST, host);
    m.putInt64(REMOTE_KEY_SERIAL, serial);
    return m;
  }
  static AgentMessage changeFrame(int64_t serial) {
    AgentMessage m;
    agentPutRequest(*agentOperation(AGENT_OP_CHANGE_STATE), requestArgs(), m);
    m.putInt64(REMOTE_KEY_SERIAL, serial);
    return m;
  }
  static AgentRequestArgs requestArgs() {
    AgentRequestArgs args;
    args.domain = 2;
    args.confp = {true, 1, 2};
    args.errstringGiven = true;
    return args;
  }
  // The result of the next frame, -1 when there is none.
  static int resultOf(TlsLink& link, AgentReplyArgs* reply = nullptr) {
    AgentMessage m;
    int32_t r = -1;
    if (link.recv(m) != AGENT_IO_OK) return -1;
    if (reply) {
      EXPECT_EQ(agentGetReply(*agentOperation(AGENT_OP_CHANGE_STATE), m, *reply), nullptr);
    }
    return m.getInt32(AGENT_KEY_RESULT, r) ? int(r) : -1;
  }

  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
    EXPECT_EQ(why, "protocol version mismatch: the host speaks version 99, this platform version 3");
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
    answer.putInt32(REMOTE_KEY_VERSION, 1);
    answer.putInt32(REMOTE_KEY_RESULT, 0);
    ASSERT_EQ(platform->send(answer), AGENT_IO_OK);
    std::string why;
    EXPECT_FALSE(remoteHelloHost(*host, 100, {}, soon(), why));
    EXPECT_EQ(why, "protocol version mismatch: the platform speaks version 1, this host version 3");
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
  // The close_notify and the FIN may come a moment after close() returns;
  // nothing else tells when, so check() is asked until then.
  const auto until = std::chrono::steady_clock::now() + kPromptly;
  while (host->check() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_NE(host->failure(), "");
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
  Status listening = listener.start("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << listening.message();
  auto sessionRequest = [](int64_t serial) { return sessionFrame(serial); };
  auto changeState = [](int64_t serial) { return changeFrame(serial); };
  auto open = [&](const AgentMessage& first) { return openHost(listener.port(), first); };
  auto result = [](TlsLink& link, AgentReplyArgs* reply = nullptr) { return resultOf(link, reply); };
  auto answer = [](TlsLink& link, int64_t serial, RemoteFrame kind, int status, int value) {
    AgentMessage call, back;
    int32_t got = 0;
    int64_t of = 0;
    ASSERT_EQ(link.recv(call), AGENT_IO_OK);
    EXPECT_TRUE(call.getInt32(REMOTE_KEY_LINK, got) && got == kind);
    EXPECT_TRUE(call.getInt64(REMOTE_KEY_SERIAL, of) && of == serial);
    back.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
    back.putInt64(REMOTE_KEY_SERIAL, serial);
    back.putInt32(REMOTE_KEY_STATUS, status);
    back.putInt32(REMOTE_KEY_ANSWER, value);
    ASSERT_EQ(link.send(back), AGENT_IO_OK);
  };

  // The host's statuses reach the handler as they are: a rejected message
  // is no delivered one. The link then carries the next session.
  std::unique_ptr<TlsLink> link = open(sessionRequest(1));
  for (int round = 0; round < 2; ++round) {
    const int64_t serial = round + 1;
    if (round > 0) {
      ASSERT_EQ(link->send(sessionRequest(serial)), AGENT_IO_OK);
    }
    ASSERT_EQ(result(*link), 0);
    ASSERT_EQ(link->send(changeState(serial)), AGENT_IO_OK);
    answer(*link, serial, REMOTE_CONFIRM, 0, 1);
    answer(*link, serial, REMOTE_MESSAGE, TAVO_CALLBACK_NO_CONNECTION, 0);
    AgentReplyArgs reply;
    ASSERT_EQ(result(*link, &reply), RAPCM_OK);
    // The session's number is free again once its reply has gone.
    EXPECT_EQ(reply.errstring.value_or(""), "confirm 0 answer 1, message " +
                                                std::to_string(TAVO_CALLBACK_NO_CONNECTION) +
                                                ", session 0, confirm record only");
    // The reply ended the session: the link carries the next.
    if (round == 0) continue;
    // A request after it is outside any session: refused, and the link
    // ends.
    ASSERT_EQ(link->send(changeState(serial)), AGENT_IO_OK);
    EXPECT_EQ(result(*link), TAVO_AGENT_PROTOCOL_ERROR);
    EXPECT_EQ(result(*link), -1);
  }
  // So is a request before any session.
  link = open(changeState(3));
  EXPECT_EQ(result(*link), TAVO_AGENT_PROTOCOL_ERROR);
  EXPECT_EQ(result(*link), -1);
  link.reset();
  listener.stop();
}

}  // namespace

namespace {

// Change_state that counts its runs and answers 40 plus the count; held,
// it waits inside until let go, as an operation still running would.
class CountingHandler : public AgentHandlerBase {
 public:
  rapcm_err_t change_state(AgentRequest&, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long, int) override {
    std::unique_lock<std::mutex> lock(mu_);
    int n = ++runs_;
    started_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    return rapcm_err_t(40 + n);
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    changed_.notify_all();
  }
  // Waits until n runs have started.
  bool started(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return started_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable started_, changed_;
  int runs_ = 0;
  bool hold_ = false;
};

}  // namespace

// A host whose link failed after its request went out asks again on a new
// link under the same serial: the platform answers with the first run's
// result, whether that run is over or still going, and runs it once.
TEST_F(RemoteLinkTest, RequestAskedAgainUnderItsSerialRunsOnce) {
  CountingHandler handler;
  AgentServer agent(handler);
  RemoteListener listener(*server_, RemoteLimits(), agent);
  Status listening = listener.start("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << listening.message();
  struct Case {
    const char* name;
    bool stillRunning;
  };
  int64_t serial = 10;
  for (const Case& c : {Case{"after the first run", false}, Case{"while the first runs", true}}) {
    SCOPED_TRACE(c.name);
    ++serial;
    const int runsBefore = handler.runs();
    handler.hold(c.stillRunning);
    std::unique_ptr<TlsLink> first = openHost(listener.port(), sessionFrame(serial));
    ASSERT_EQ(resultOf(*first), 0);
    ASSERT_EQ(first->send(changeFrame(serial)), AGENT_IO_OK);
    int firstResult = -1;
    if (c.stillRunning)
      ASSERT_TRUE(handler.started(runsBefore + 1));
    else
      firstResult = resultOf(*first);
    first->close();  // the host lost it

    std::unique_ptr<TlsLink> again = openHost(listener.port(), sessionFrame(serial));
    ASSERT_EQ(resultOf(*again), 0);
    ASSERT_EQ(again->send(changeFrame(serial)), AGENT_IO_OK);
    handler.hold(false);
    int repeated = resultOf(*again);
    EXPECT_EQ(handler.runs(), runsBefore + 1);
    EXPECT_EQ(repeated, 40 + runsBefore + 1);
    if (!c.stillRunning) {
      EXPECT_EQ(repeated, firstResult);
    }
  }
  // A new serial, or the same serial of another host instance, is a new
  // request.
  for (const char* host : {"0123456789abcdef", "fedcba9876543210"}) {
    const int runsBefore = handler.runs();
    std::unique_ptr<TlsLink> link = openHost(listener.port(), sessionFrame(host[0] == '0' ? serial + 1 : serial, host));
    ASSERT_EQ(resultOf(*link), 0);
    ASSERT_EQ(link->send(changeFrame(host[0] == '0' ? serial + 1 : serial)), AGENT_IO_OK);
    EXPECT_EQ(resultOf(*link), 40 + runsBefore + 1);
    EXPECT_EQ(handler.runs(), runsBefore + 1);
  }
  listener.stop();
}

// Frames the platform sends that are not of the use in progress never
// reach it: a frame of another serial is dropped, and a reply too many
// ends the link.
TEST_F(RemoteLinkTest, PlatformDropsFramesOfAnotherUse) {
  EchoHandler handler;
  AgentServer agent(handler);
  RemoteListener listener(*server_, RemoteLimits(), agent);
  Status listening = listener.start("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << listening.message();
  std::unique_ptr<TlsLink> link = openHost(listener.port(), sessionFrame(5));
  ASSERT_EQ(resultOf(*link), 0);
  ASSERT_EQ(link->send(changeFrame(5)), AGENT_IO_OK);
  AgentMessage call;
  ASSERT_EQ(link->recv(call), AGENT_IO_OK);  // the confirm
  // An answer of an earlier use is not this confirm's answer.
  for (int64_t of : {4, 5}) {
    AgentMessage back;
    back.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
    back.putInt64(REMOTE_KEY_SERIAL, of);
    back.putInt32(REMOTE_KEY_STATUS, 0);
    back.putInt32(REMOTE_KEY_ANSWER, of == 5 ? 1 : 0);
    ASSERT_EQ(link->send(back), AGENT_IO_OK);
  }
  ASSERT_EQ(link->recv(call), AGENT_IO_OK);  // the message
  AgentMessage back;
  back.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
  back.putInt64(REMOTE_KEY_SERIAL, 5);
  back.putInt32(REMOTE_KEY_STATUS, 0);
  ASSERT_EQ(link->send(back), AGENT_IO_OK);
  AgentReplyArgs reply;
  ASSERT_EQ(resultOf(*link, &reply), RAPCM_OK);
  EXPECT_EQ(reply.errstring.value_or("").substr(0, 24), "confirm 0 answer 1, mess");
  listener.stop();
}

// What a peer sends before a broken header still arrives, and then the
// failure, named for what was wrong.
TEST_F(RemoteLinkTest, FramesBeforeABrokenHeaderArriveThenTheFailure) {
  struct Case {
    uint32_t len;
    const char* failure;
  };
  for (const Case& c : {Case{0, "an empty frame"},
                        Case{AGENT_MAX_FRAME + 1, "a frame of 67108865 bytes, over the limit of 67108864"}}) {
    SCOPED_TRACE(c.failure);
    RawHost raw;
    ASSERT_NO_FATAL_FAILURE(rawHost(raw, kLongKeepaliveMs));
    AgentMessage m;
    m.putInt32(AGENT_KEY_RESULT, 9);
    std::vector<char> bytes;
    ASSERT_TRUE(agentPackFrame(m, bytes));
    uint32_t len = htonl(c.len);
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&len), reinterpret_cast<char*>(&len) + sizeof len);
    ASSERT_EQ(SSL_write(raw.ssl, bytes.data(), int(bytes.size())), int(bytes.size()));
    AgentMessage got;
    int32_t v = 0;
    ASSERT_EQ(raw.platform->recv(got), AGENT_IO_OK) << raw.platform->failure();
    EXPECT_TRUE(got.getInt32(AGENT_KEY_RESULT, v) && v == 9);
    EXPECT_EQ(raw.platform->recv(got), AGENT_IO_MALFORMED);
    EXPECT_EQ(raw.platform->failure(), c.failure);
  }
}

// A writer waiting for room in a peer's full buffer learns of a failure
// found by another thread at once, not at its own time limit.
TEST_F(RemoteLinkTest, FailureWakesAWriterWaitingForRoom) {
  RawHost raw;
  ASSERT_NO_FATAL_FAILURE(rawHost(raw, kLongKeepaliveMs));
  TlsLink* platform = raw.platform.get();
  auto reader = std::async(std::launch::async, [platform] {
    AgentMessage got;
    return platform->recv(got);
  });
  auto writer = std::async(std::launch::async, [platform] {
    std::vector<char> big(32u << 20, 'x');  // more than both ends' buffers hold
    AgentMessage m;
    m.putBytes(AGENT_KEY_PACKED, big.data(), big.size());
    return platform->send(m);
  });
  // The writer is stuck: nothing reads on the raw end. Its peer then
  // breaks the framing, which the reader finds.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  uint32_t len = 0;
  ASSERT_EQ(SSL_write(raw.ssl, &len, sizeof len), int(sizeof len));
  ASSERT_EQ(reader.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(reader.get(), AGENT_IO_MALFORMED);
  ASSERT_EQ(writer.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(writer.get(), AGENT_IO_FAILED);
  // And nothing goes out on the failed link.
  AgentMessage small;
  small.putInt32(AGENT_KEY_RESULT, 1);
  EXPECT_EQ(platform->send(small), AGENT_IO_FAILED);
}

// Short frames leave from the sender's thread while the link's own writer
// is idle, long ones through it. With a receiver that takes nothing, the
// socket fills and a short frame's write stops midway: the link's thread
// must carry on with those very bytes, and every frame arrive whole and in
// the order sent.
TEST_F(RemoteLinkTest, FramesOfEverySizeArriveInOrderThroughAFullSocket) {
  auto [platform, host] = pair(kLongKeepaliveMs);
  ASSERT_TRUE(platform && host);
  const size_t sizes[] = {16, 8000, 60000, 65000, 200000};
  constexpr int kFrames = 300;  // far more than both ends' buffers hold
  auto payload = [&](int i) {
    std::vector<char> bytes(sizes[i % 5]);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char(i * 31 + int(k >> 3));
    return bytes;
  };
  TlsLink* sending = platform.get();
  auto sender = std::async(std::launch::async, [&, sending] {
    for (int i = 0; i < kFrames; ++i) {
      AgentMessage m;
      std::vector<char> bytes = payload(i);
      m.putBytes(AGENT_KEY_PACKED, bytes.data(), bytes.size());
      m.putInt32(AGENT_KEY_RESULT, i);
      if (sending->send(m) != AGENT_IO_OK) return i;
    }
    return kFrames;
  });
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  for (int i = 0; i < kFrames; ++i) {
    AgentMessage got;
    ASSERT_EQ(host->recv(got, soon()), AGENT_IO_OK) << "frame " << i << ": " << host->failure();
    std::vector<char> bytes;
    int32_t index = -1;
    ASSERT_TRUE(got.getInt32(AGENT_KEY_RESULT, index) && got.getBytes(AGENT_KEY_PACKED, bytes));
    ASSERT_EQ(index, i);
    ASSERT_TRUE(bytes == payload(i)) << "frame " << i;
  }
  ASSERT_EQ(sender.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(sender.get(), kFrames);
  EXPECT_EQ(platform->failure(), "");
}

// Taking a kept link and its end as idle are one step: claimed, it lives
// on whatever the idle limit said; not claimed, it is gone.
TEST_F(RemoteLinkTest, KeptLinkIsEitherClaimedOrEndedNeverBoth) {
  int claimed = 0, ended = 0;
  for (int round = 0; round < 40; ++round) {
    auto [platform, host] = pair(kLongKeepaliveMs);
    ASSERT_TRUE(platform && host);
    // The limit passes about when the link is claimed.
    host->setIdleLimit(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * (round % 40));
    while (std::chrono::steady_clock::now() < until) {
    }
    if (!host->claim()) {
      ++ended;
      EXPECT_EQ(host->failure(), "idle for 1 ms");
      continue;
    }
    ++claimed;
    AgentMessage m;
    m.putInt32(AGENT_KEY_RESULT, round);
    ASSERT_EQ(host->send(m), AGENT_IO_OK);
    AgentMessage got;
    ASSERT_EQ(platform->recv(got), AGENT_IO_OK) << "round " << round << ": " << host->failure();
    EXPECT_EQ(host->failure(), "");
  }
  EXPECT_GT(claimed + ended, 0);
}

// A kept link takes keepalives only: a frame that is anything else ends
// it at its header, before its bytes are read.
TEST_F(RemoteLinkTest, KeptLinkEndsOnAnythingButAKeepalive) {
  RawHost raw;
  ASSERT_NO_FATAL_FAILURE(rawHost(raw, kLongKeepaliveMs));
  raw.platform->setIdleLimit(kLongKeepaliveMs);
  uint32_t len = htonl(1u << 20);  // the header of a 1 MiB frame
  ASSERT_EQ(SSL_write(raw.ssl, &len, sizeof len), int(sizeof len));
  auto dead = std::async(std::launch::async, [&] {
    while (raw.platform->check()) {
      pollfd p = {raw.fd, POLLIN, 0};
      poll(&p, 1, 100);  // the close, or the header read meanwhile
    }
    return raw.platform->failure();
  });
  ASSERT_EQ(dead.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(dead.get(), "a frame of 1048576 bytes on a link kept for its next use");
}

// One host (one certificate) gets a share of the platform: sessions of a
// domain, with the rest kept for other hosts and local users; links; and
// bytes of frames under way. A session it was granted and leaves unused
// is ended.
TEST_F(RemoteLinkTest, HostIsHeldToItsShareOfThePlatform) {
  EchoHandler handler;
  AgentServer agent(handler);
  RemoteLimits limits;
  limits.shares.sessionsPerHost = 2;
  limits.shares.linksPerHost = 3;
  limits.shares.bytesPerHost = 1u << 20;
  limits.shares.unusedSession = std::chrono::milliseconds(300);
  RemoteListener listener(*server_, limits, agent);
  Status listening = listener.start("127.0.0.1", 0);
  ASSERT_TRUE(listening.ok()) << listening.message();

  // Sessions: two, then no more for this host; a local user still gets one.
  std::unique_ptr<TlsLink> a = openHost(listener.port(), sessionFrame(1));
  std::unique_ptr<TlsLink> b = openHost(listener.port(), sessionFrame(2));
  ASSERT_EQ(resultOf(*a), 0);
  ASSERT_EQ(resultOf(*b), 0);
  std::unique_ptr<TlsLink> c = openHost(listener.port(), sessionFrame(3));
  EXPECT_EQ(resultOf(*c), TAVO_AGENT_SESSIONS_EXHAUSTED);
  AgentSession local;
  ASSERT_EQ(agent.sessions().grant(2, 12345, local), 0);  // a member of the agent's group
  agent.sessions().release(local);

  // Links: a fourth at once is closed unserved.
  std::unique_ptr<TlsLink> d = openHost(listener.port(), sessionFrame(4));
  EXPECT_EQ(resultOf(*d), -1);

  // The two granted sessions go unused: both are ended, and their links.
  EXPECT_EQ(resultOf(*a), -1);
  EXPECT_EQ(resultOf(*b), -1);
  d.reset();
  a.reset();
  b.reset();
  // c's session was refused; the request the host sends with it ends the
  // use, freeing its link.
  ASSERT_EQ(c->send(changeFrame(3)), AGENT_IO_OK);

  // The shares are back: a new session is granted, and a frame over the
  // host's bytes ends its link at the header.
  std::unique_ptr<TlsLink> e = openHost(listener.port(), sessionFrame(5));
  ASSERT_EQ(resultOf(*e), 0);
  std::vector<char> big(2u << 20, 'b');
  AgentMessage m;
  m.putBytes(AGENT_KEY_PACKED, big.data(), big.size());
  m.putInt64(REMOTE_KEY_SERIAL, 5);
  e->send(m);
  EXPECT_EQ(resultOf(*e), -1);
  listener.stop();
}
