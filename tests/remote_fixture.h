#ifndef REMOTE_FIXTURE_H
#define REMOTE_FIXTURE_H

// Two rapcm-agentd processes on loopback, each on a runtime root of its own:
// the platform (--listen, serving its simulated platform) and the host
// (--remote, relaying to it). The test process is a program on the host:
// its library calls go to the host's root. Certificates are made per test
// by scripts/make-tls-certs into a temporary folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include <tavo/TavoPaths.h>

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env = cliEnvironment(certs.path());
    env.push_back("TAVO_CERT_EXTRAS=1");
    CliResult r = cliRun({MAKE_TLS_CERTS, certs.path()}, env, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    tavoSetRuntimeDir(hostRoot.path());
  }

  std::string cert(const std::string& name) const { return certs.file(name); }

  std::vector<std::string> tls(const std::string& name) const {
    return {"--tls-cert", cert(name + ".crt"), "--tls-key", cert(name + ".key"), "--tls-ca", cert("ca.crt")};
  }

  // The platform on a free port (or the one it had before); ready, or null.
  std::unique_ptr<CliDaemon> startPlatform(std::vector<std::string> extra = {}, const std::string& name = "platform") {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port)};
    std::vector<std::string> t = tls(name);
    args.insert(args.end(), t.begin(), t.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, platformRoot.path(), args));
    if (!d->waitReady()) {
      ADD_FAILURE() << d->errText();
      return nullptr;
    }
    std::string err = d->errText();
    const std::string key = "listening for hosts on 127.0.0.1:";
    size_t at = err.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << err;
      return nullptr;
    }
    port = unsigned(std::stoul(err.substr(at + key.size())));
    return d;
  }

  std::unique_ptr<CliDaemon> startHost(const std::string& name = "host", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--remote", "127.0.0.1:" + std::to_string(port), "--keepalive-ms",
                                     std::to_string(kKeepaliveMs)};
    std::vector<std::string> t = tls(name);
    args.insert(args.end(), t.begin(), t.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, hostRoot.path(), args));
    if (!d->waitReady()) {
      ADD_FAILURE() << d->errText();
      return nullptr;
    }
    return d;
  }

  std::string platformLog() const { return cliReadFile(platformRoot.file("log")); }
  std::string hostLog() const { return cliReadFile(hostRoot.file("log")); }

  static constexpr int kKeepaliveMs = 200;

  CliRoot certs, platformRoot, hostRoot;
  unsigned port = 0;
};

#endif
