// The TLS link on its own, both ends in this process over loopback: what
// crosses it whole, what is refused, and when it is declared dead.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "RemoteHello.h"
#include "RemoteNet.h"
#include "RemoteProtocol.h"
#include "TlsLink.h"
#include "cli_process.h"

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
    ASSERT_TRUE(server_->load(why)) << why;
    ASSERT_TRUE(client_->load(why)) << why;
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

  static CliRoot* certs_;
  std::unique_ptr<TlsContext> server_, client_;
  int listenFd_ = -1;
  unsigned port_ = 0;
};

CliRoot* RemoteLinkTest::certs_ = nullptr;

TEST_F(RemoteLinkTest, LargeFramesCrossWholeBetweenKeepalives) {
  auto [platform, host] = pair(200);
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
  std::string why;
  int fd = remoteConnect("127.0.0.1", port_, 10000, why);
  ASSERT_GE(fd, 0) << why;
  auto accepted = std::async(std::launch::async, [&] { return acceptLink(1000); });
  std::shared_ptr<const TlsLoaded> keep;
  SSL* ssl = client_->newSsl("127.0.0.1", keep, why);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::unique_ptr<TlsLink> server = accepted.get();
  ASSERT_TRUE(server);
  uint32_t len = htonl(AGENT_MAX_FRAME + 1);
  ASSERT_EQ(SSL_write(ssl, &len, sizeof len), int(sizeof len));
  AgentMessage got;
  EXPECT_EQ(server->recv(got), AGENT_IO_MALFORMED);
  EXPECT_NE(server->failure().find("over the limit"), std::string::npos) << server->failure();
  SSL_free(ssl);
  close(fd);
}

TEST_F(RemoteLinkTest, SilentPeerIsDeadAfterThreeIntervals) {
  std::string why;
  int fd = remoteConnect("127.0.0.1", port_, 10000, why);
  ASSERT_GE(fd, 0) << why;
  auto accepted = std::async(std::launch::async, [&] { return acceptLink(100); });
  std::shared_ptr<const TlsLoaded> keep;
  SSL* ssl = client_->newSsl("127.0.0.1", keep, why);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::unique_ptr<TlsLink> server = accepted.get();
  ASSERT_TRUE(server);
  // The peer completed TLS and then says nothing: no close, no keepalive.
  AgentMessage got;
  EXPECT_EQ(server->recv(got), AGENT_IO_FAILED);
  EXPECT_EQ(server->failure(), "nothing heard for 300 ms");
  SSL_free(ssl);
  close(fd);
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

}  // namespace
