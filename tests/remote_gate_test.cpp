// The platform's door under hostile clients, and the TLS policy of both
// ends: floods of idle connections, hosts that stall after TLS, suites,
// purposes, names, CRLs and keys that must be refused.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include "plugin/platform/AgentProtocol.h"
#include "remote/RemoteListener.h"
#include "remote/TlsContext.h"
#include "remote/TlsLink.h"
#include "tests/remote_fixture.h"

using namespace tavo;

namespace {

// Ap_Id count of domain 3 through the relay; status of the call in status.
size_t listed(int& status) {
  rapcm_list_data* list = nullptr;
  int n = 0;
  status = rapcm_list_ext(3, RAPCM_BOARD_ID_LOGICAL, 0, nullptr, &list, &n, nullptr, nullptr, nullptr, 0);
  free(list);
  return size_t(n);
}

// Keeps each gets connections open from each of sources, silent, and opens
// a new one as soon as the platform closes one, until stopped (or a
// minute has passed).
class Flood {
 public:
  Flood(std::vector<std::string> sources, unsigned each, unsigned port)
      : sources_(std::move(sources)), each_(each), port_(port), stopFd_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }
  // Waits until every connection was made once.
  bool opened() { return opened_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    EXPECT_EQ(write(stopFd_, &one, sizeof one), ssize_t(sizeof one));
    thread_.join();
    close(stopFd_);
  }
  unsigned connects() const { return connects_; }

 private:
  void run() {
    std::vector<std::pair<int, std::string>> fds;
    auto open = [this](const std::string& from) {
      int fd = remoteConnectFrom(from.c_str(), port_);
      if (fd >= 0) ++connects_;
      return fd;
    };
    for (const std::string& s : sources_)
      for (unsigned i = 0; i < each_; ++i) fds.emplace_back(open(s), s);
    opened_.set_value();
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::vector<pollfd> p;
      for (auto& f : fds) p.push_back({f.first, POLLIN, 0});
      p.push_back({stopFd_, POLLIN, 0});
      if (poll(p.data(), p.size(), int(left.count())) < 0 && errno != EINTR) break;
      if (p.back().revents) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].first >= 0 && p[i].revents == 0) continue;
        if (fds[i].first >= 0) close(fds[i].first);
        fds[i].first = open(fds[i].second);
      }
    }
    for (auto& f : fds)
      if (f.first >= 0) close(f.first);
  }

  std::vector<std::string> sources_;
  unsigned each_, port_;
  int stopFd_;
  std::promise<void> opened_;
  std::atomic<unsigned> connects_{0};
  std::thread thread_;
};

// Idle connections from anyone who can reach the port, reopened as soon as
// they are closed, used to fill every handshake slot and lock every host
// out. Now a host with a live link goes on as before, and one that needs a
// new link gets in, whether the flood comes from one address, from
// several, or from the host's own.
TEST_F(RemoteTest, FloodOfIdleConnectionsLeavesRoomForHosts) {
  struct Case {
    const char* what;
    std::vector<std::string> sources;
    unsigned each;
  } cases[] = {
      {"64 from one address", {"127.0.0.2"}, 64},
      {"32 from each of four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 32},
      {"64 from the host's own address", {"127.0.0.1"}, 64},
  };
  auto platform = startPlatform();  // idle ones are held for the whole 10 s
  ASSERT_TRUE(platform);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto host = startHost();
    ASSERT_TRUE(host);
    int status = -1;
    EXPECT_GT(listed(status), 0u);
    ASSERT_EQ(status, 0) << hostLog();
    Flood flood(k.sources, k.each, port);
    ASSERT_TRUE(flood.opened());
    EXPECT_GT(listed(status), 0u);
    EXPECT_EQ(status, 0) << "on the live link: " << hostLog();
    for (int round = 0; round < 3; ++round) {
      // A new relay has no link: it needs a handshake slot.
      host->stop(SIGTERM);
      host = startHost();
      ASSERT_TRUE(host);
      EXPECT_GT(listed(status), 0u);
      EXPECT_EQ(status, 0) << "on a new link: " << hostLog() << platformLog();
    }
    host->stop(SIGTERM);
    flood.stop();
    EXPECT_GE(flood.connects(), k.sources.size() * k.each);
  }
  EXPECT_NE(platformLog().find("dropped for a newer connection"), std::string::npos) << platformLog();
}

// A host with a valid certificate that completes TLS, then sends only
// keepalives and never its hello, held its slot for as long as it liked.
TEST_F(RemoteTest, HostThatNeverSendsItsHelloLosesItsSlotAtTheHandshakeLimit) {
  auto platform = startPlatform({"--handshake-ms", "1000"});
  ASSERT_TRUE(platform);
  signal(SIGPIPE, SIG_IGN);
  TlsFiles files = tlsFiles("host");
  TlsContext tls(TlsContext::CLIENT, files);
  Status loaded = tls.load();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  std::string why;
  std::vector<std::unique_ptr<TlsLink>> links;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    int fd = remoteConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::shared_ptr<const TlsLoaded> keep;
    SSL* ssl = tls.newSsl("127.0.0.1", keep, why);
    ASSERT_NE(ssl, nullptr) << why;
    links.emplace_back(new TlsLink(fd, ssl, keep, "platform"));
    // Keepalives at 200 ms, well inside the platform's silence bound.
    ASSERT_TRUE(links.back()->handshake(false, 10000, 200, why)) << why;
  }
  for (auto& link : links) {
    TlsLink* l = link.get();
    auto end = std::async(std::launch::async, [l] {
      AgentMessage m;
      return l->recv(m);
    });
    if (end.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the platform still holds the link";
      l->abort();
    }
    EXPECT_NE(end.get(), AGENT_IO_OK);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(cliWaitForText(platformRoot.file("log"), "no hello within 1000 ms of connecting")) << platformLog();
  for (auto& link : links) link->close();
  // The slots are free again for a host that says its hello.
  auto host = startHost();
  ASSERT_TRUE(host);
  int status = -1;
  EXPECT_GT(listed(status), 0u);
  EXPECT_EQ(status, 0) << hostLog();
}

// openssl s_client with the files given, on TLS 1.2 with cipher when
// given; its output and status.
CliResult sClient(unsigned port, const std::string& cipher, const std::string& crt, const std::string& key,
                  const std::string& ca) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " + crt + " -key " + key +
                    " -CAfile " + ca + " -verify_return_error";
  if (!cipher.empty()) cmd += " -tls1_2 -cipher " + cipher;
  return cliRun({"/bin/sh", "-c", cmd + " </dev/null 2>&1"}, cliEnvironment("/tmp"), 30000);
}

TEST_F(RemoteTest, PlatformAllowsOnlyEcdheWithAeadOnTls12) {
  auto platform = startPlatform();
  ASSERT_TRUE(platform);
  struct Case {
    const char* cipher;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cipher);
    CliResult r = sClient(port, k.cipher, cert("host.crt"), cert("host.key"), cert("ca.crt"));
    if (k.accepted) {
      EXPECT_NE(r.out.find(std::string("Cipher is ") + k.cipher), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find(std::string("Cipher is ") + k.cipher), std::string::npos) << r.out;
      EXPECT_NE(r.status, 0) << r.out;
    }
  }
  EXPECT_TRUE(cliWaitForText(platformRoot.file("log"), "no shared cipher")) << platformLog();
}

// A host certificate without clientAuth (none at all, or serverAuth only,
// as a platform's) passed for a host's.
TEST_F(RemoteTest, PlatformRefusesAHostCertificateWithoutClientAuth) {
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {{"no-eku", true}, {"server-eku", true}, {"platform", true}, {"host", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto platform = startPlatform();
    ASSERT_TRUE(platform);
    std::string n = k.name;
    sClient(port, "", cert(n + ".crt"), cert(n + ".key"), cert("ca.crt"));
    // Refused at the TLS handshake, or past it for want of a hello.
    EXPECT_TRUE(cliWaitForText(platformRoot.file("log"), "remote agent: refused 127.0.0.1:")) << platformLog();
    EXPECT_EQ(platformLog().find("certificate refused: unsuitable certificate purpose") != std::string::npos, k.refused)
        << platformLog();
    platform->stop(SIGTERM);
    unlink(platformRoot.file("log").c_str());
  }
}

// A stand-in platform (openssl s_server) showing the host a certificate of
// name; the host's log says what it thought of it.
class FakePlatform {
 public:
  FakePlatform(const std::string& dir, const std::string& name) : out_(dir + "/s_server.out") {
    unlink(out_.c_str());
    std::string crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
    CliResult r = cliRun({"/bin/sh", "-c",
                          "(sleep 60 | openssl s_server -accept 127.0.0.1:0 -cert " + crt + " -key " + key +
                              " -Verify 1 -CAfile " + dir + "/ca.crt) >" + out_ + " 2>&1 & echo $$"},
                         cliEnvironment("/tmp"), 30000);
    group_ = r.status == 0 ? atoi(r.out.c_str()) : 0;
    const std::string key2 = "ACCEPT 127.0.0.1:";
    if (group_ > 0 && cliWaitForText(out_, key2)) {
      std::string text = cliReadFile(out_);
      port_ = unsigned(std::stoul(text.substr(text.find(key2) + key2.size())));
    }
  }
  ~FakePlatform() {
    if (group_ > 0) kill(-group_, SIGKILL);
  }
  unsigned port() const { return port_; }

 private:
  std::string out_;
  pid_t group_ = 0;
  unsigned port_ = 0;
};

// The platform's certificate must have serverAuth (a host's certificate
// passed for a platform's), and its name is taken from its subjectAltName
// alone (a CN naming localhost passed for --remote localhost).
TEST_F(RemoteTest, HostRefusesAPlatformCertificateWithoutServerAuthOrSubjectAltName) {
  struct Case {
    const char* name;
    const char* target;
    const char* says;  // null: accepted
  } cases[] = {
      {"client-eku-platform", "127.0.0.1", "unsuitable certificate purpose"},
      {"host", "127.0.0.1", "unsuitable certificate purpose"},
      {"cn-only-platform", "localhost", "hostname mismatch"},
      {"platform", "localhost", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakePlatform fake(certs.path(), k.name);
    ASSERT_NE(fake.port(), 0u);
    unlink(hostRoot.file("log").c_str());
    auto host = launch(hostRoot,
                       {"--remote", std::string(k.target) + ":" + std::to_string(fake.port()), "--keepalive-ms",
                        std::to_string(kKeepaliveMs), "--tls-server-name", k.target},
                       "host", {}, {});
    ASSERT_TRUE(host);
    int status = 0;
    listed(status);
    EXPECT_NE(status, 0);  // s_server speaks no hello either way
    if (k.says)
      EXPECT_NE(hostLog().find(k.says), std::string::npos) << hostLog();
    else
      EXPECT_EQ(hostLog().find("certificate"), std::string::npos) << hostLog();
    host->stop(SIGTERM);
  }
}

// What is refused when the files are read, naming the file, rather than at
// every connection later (or never).
TEST_F(RemoteTest, DaemonRefusesUnsuitableTlsFilesAtStart) {
  std::string fifo = cert("fifo.key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string foreign = cert("foreign.key");
  {
    CliResult r = cliRun({"/bin/cp", cert("platform.key"), foreign}, cliEnvironment("/tmp"));
    ASSERT_EQ(r.status, 0);
  }
  bool root = geteuid() == 0 && chown(foreign.c_str(), 12345, 12345) == 0;
  auto listen = [this](const std::string& crt, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--listen",  "127.0.0.1:0", "--tls-cert", crt,
                                  "--tls-key", key,           "--tls-ca",   cert("ca.crt")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {listen(cert("client-eku-platform.crt"), cert("client-eku-platform.key")),
       cert("client-eku-platform.crt") + " is not for a TLS server: it needs the extended key usage serverAuth"},
      {{"--remote", "127.0.0.1", "--tls-cert", cert("no-eku.crt"), "--tls-key", cert("no-eku.key"), "--tls-ca",
        cert("ca.crt")},
       cert("no-eku.crt") + " is not for a TLS client: it needs the extended key usage clientAuth"},
      {listen(cert("platform.crt"), cert("platform.key"), {"--tls-crl", cert("other-crl.pem")}),
       "the CRL file " + cert("other-crl.pem") + " is not signed by a CA of " + cert("ca.crt")},
      {listen(cert("platform.crt"), fifo), "the key " + fifo + " is not a regular file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.says);
    std::vector<std::string> argv = {RAPCM_AGENTD_BIN, "--root", platformRoot.path()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    CliResult r = cliRun(argv, cliEnvironment(platformRoot.path()), 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
  if (root) {
    // Root may read it, and so would use a key another user could replace.
    std::vector<std::string> argv = {RAPCM_AGENTD_BIN, "--root", platformRoot.path()};
    std::vector<std::string> a = listen(cert("platform.crt"), foreign);
    argv.insert(argv.end(), a.begin(), a.end());
    CliResult r = cliRun(argv, cliEnvironment(platformRoot.path()), 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the key " + foreign + " belongs to uid 12345, neither this user nor root"), std::string::npos)
        << r.err;
  }
  // The CA's own CRL is taken.
  auto platform = startPlatform({"--tls-crl", cert("crl.pem")});
  EXPECT_TRUE(platform);
}

}  // namespace

namespace {

// Each IPv4 client of a dual-stack listener arrives as a mapped IPv6
// address; counted by its /64, every one of them would share one share.
TEST(RemoteSource, IsTheIpv4AddressOrTheIpv6Prefix) {
  int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int zero = 0;
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 any = {};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  socklen_t len = sizeof any;
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 8) != 0)
    GTEST_SKIP() << "no IPv6 here: " << strerror(errno);
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
  unsigned port = ntohs(any.sin6_port);

  struct Case {
    const char* from;
    const char* source;
  } cases[] = {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}, {"::1", "::/64"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from);
    int client = -1;
    if (strchr(k.from, ':')) {
      client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 to = {};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(uint16_t(port));
      inet_pton(AF_INET6, k.from, &to.sin6_addr);
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    } else {
      client = remoteConnectFrom(k.from, port);
      ASSERT_GE(client, 0) << strerror(errno);
    }
    int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    EXPECT_EQ(remoteSourceOf(served), k.source);
    close(served);
    close(client);
  }
  close(listener);
}

}  // namespace
