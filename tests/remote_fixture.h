#ifndef REMOTE_FIXTURE_H
#define REMOTE_FIXTURE_H

// Two rapcm-agentd processes on loopback, each on a runtime root of its own:
// the platform (--listen, serving its simulated platform) and the host
// (--remote, relaying to it). The test process is a program on the host:
// its library calls go to the host's root. Certificates are made per test
// by scripts/make-tls-certs into a temporary folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tavo/TavoPaths.h>
#include "remote/TlsContext.h"
#include "tests/cli_process.h"

// A TCP connection to 127.0.0.1:port made from the loopback address from
// (any of 127.0.0.0/8, so that each stands for a machine of its own); -1
// when it cannot be made.
inline int remoteConnectFrom(const char* from, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, from, &addr.sin_addr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A free port below the kernel's ephemeral range, 0 without one. A port
// the kernel picked would go to another connection as its source port
// while a platform is down between its stop and its restart on it.
inline unsigned remoteFreePort() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 10000) return 0;
  std::mt19937 pick(std::random_device{}());
  for (int tries = 0; tries < 100; ++tries) {
    unsigned port = 10000 + pick() % (low - 10000);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  return 0;
}

class RemoteTest : public ::testing::Test {
 public:
  // The platform's address on the veth pair of NetnsPair; a documentation
  // range, never routed.
  static constexpr const char* kNetnsPlatformAddress = "192.0.2.1";
  static constexpr int kKeepaliveMs = 200;

 protected:
  void SetUp() override {
    std::vector<std::string> env = cliEnvironment(certs.path());
    env.push_back("TAVO_CERT_EXTRAS=1");
    CliResult r = cliRun({MAKE_TLS_CERTS, certs.path(), "localhost", "127.0.0.1", kNetnsPlatformAddress}, env, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    tavoSetRuntimeDir(hostRoot.path());
  }

  std::string cert(const std::string& name) const { return certs.file(name); }

  // The TLS files of name ("host", "platform"), with the test CA.
  tavo::TlsFiles tlsFiles(const std::string& name) const {
    tavo::TlsFiles f;
    f.cert = cert(name + ".crt");
    f.key = cert(name + ".key");
    f.ca = cert("ca.crt");
    return f;
  }

  std::vector<std::string> tls(const std::string& name) const {
    return {"--tls-cert", cert(name + ".crt"), "--tls-key", cert(name + ".key"), "--tls-ca", cert("ca.crt")};
  }

  // The platform on a free port (or the one it had before); ready, or null.
  std::unique_ptr<CliDaemon> startPlatform(std::vector<std::string> extra = {}, const std::string& name = "platform") {
    if (port == 0) port = remoteFreePort();
    std::unique_ptr<CliDaemon> d =
        launch(platformRoot, {"--listen", platformAddress + ":" + std::to_string(port)}, name, extra, platformWrap);
    if (!d) return nullptr;
    std::string err = d->errText();
    const std::string key = "listening for hosts on " + platformAddress + ":";
    size_t at = err.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << err;
      return nullptr;
    }
    port = unsigned(std::stoul(err.substr(at + key.size())));
    return d;
  }

  std::unique_ptr<CliDaemon> startHost(const std::string& name = "host", std::vector<std::string> extra = {}) {
    return launch(
        hostRoot,
        {"--remote", platformAddress + ":" + std::to_string(port), "--keepalive-ms", std::to_string(kKeepaliveMs)},
        name, extra, hostWrap);
  }

  // rapcm-agentd on root with args, the TLS files of name and extra; ready,
  // or null.
  std::unique_ptr<CliDaemon> launch(const CliRoot& root, std::vector<std::string> args, const std::string& name,
                                    const std::vector<std::string>& extra, const std::vector<std::string>& wrap) {
    std::vector<std::string> t = tls(name);
    args.insert(args.end(), t.begin(), t.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, root.path(), args, wrap));
    if (!d->waitReady()) {
      ADD_FAILURE() << d->errText();
      return nullptr;
    }
    return d;
  }

  std::string platformLog() const { return cliReadFile(platformRoot.file("log")); }
  std::string hostLog() const { return cliReadFile(hostRoot.file("log")); }

  CliRoot certs, platformRoot, hostRoot;
  unsigned port = 0;
  std::string platformAddress = "127.0.0.1";
  std::vector<std::string> platformWrap, hostWrap;  // commands the daemons run under
};

// Two network namespaces joined by a veth pair, made by the test and removed
// with this object: the platform's (kNetnsPlatformAddress) and the host's
// (192.0.2.2). The host's side can drop all traffic to the platform.
class NetnsPair {
 public:
  NetnsPair() {
    std::string id = std::to_string(getpid());
    platform_ = "tavo-plat-" + id;
    host_ = "tavo-host-" + id;
    std::string a = "tvp" + id, b = "tvh" + id;
    ok_ = ip({"netns", "add", platform_}) && ip({"netns", "add", host_}) &&
          ip({"link", "add", a, "type", "veth", "peer", "name", b}) && ip({"link", "set", a, "netns", platform_}) &&
          ip({"link", "set", b, "netns", host_}) &&
          ip({"-n", platform_, "addr", "add", std::string(RemoteTest::kNetnsPlatformAddress) + "/24", "dev", a}) &&
          ip({"-n", host_, "addr", "add", "192.0.2.2/24", "dev", b}) && ip({"-n", platform_, "link", "set", a, "up"}) &&
          ip({"-n", host_, "link", "set", b, "up"}) && ip({"-n", platform_, "link", "set", "lo", "up"}) &&
          ip({"-n", host_, "link", "set", "lo", "up"});
  }
  ~NetnsPair() {
    ip({"netns", "del", platform_});  // takes its end of the pair, and so both
    ip({"netns", "del", host_});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::vector<std::string> inPlatform() const { return {"/usr/sbin/ip", "netns", "exec", platform_}; }
  std::vector<std::string> inHost() const { return {"/usr/sbin/ip", "netns", "exec", host_}; }

  // Drops, or lets through again, every packet between host and platform.
  bool drop(bool on) {
    std::vector<std::string> cmd = inHost();
    cmd.push_back("nft");
    if (on)
      cmd.insert(cmd.end(), {"add table inet tavo_drop;", "add chain inet tavo_drop out",
                             "{ type filter hook output priority 0; policy drop; };",
                             "add chain inet tavo_drop in { type filter hook input priority 0; policy drop; }"});
    else
      cmd.insert(cmd.end(), {"delete", "table", "inet", "tavo_drop"});
    return run(cmd);
  }

 private:
  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return run(args);
  }
  bool run(const std::vector<std::string>& argv) {
    CliResult r = cliRun(argv, cliEnvironment("/tmp"));
    if (r.status != 0 && why_.empty()) why_ = argv[1] + " " + argv[2] + ": " + r.err;
    return r.status == 0;
  }

  std::string platform_, host_, why_;
  bool ok_ = false;
};

#endif
