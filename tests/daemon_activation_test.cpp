// rapcm-agentd started the way systemd starts the socket-activated service:
// sockets the test bound are passed by name, and its notifications arrive
// on a datagram socket the test reads.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "plugin/platform/TavoSocket.h"
#include "tests/cli_fixture.h"

namespace {

class DaemonActivationTest : public CliTest {
 protected:
  void SetUp() override {
    agent_ = tavoUnixListen(root.file("agent"), 0660);
    hkb_ = tavoUnixListen(root.file("hkb_door"), 0660);
    ASSERT_GE(agent_, 0);
    ASSERT_GE(hkb_, 0);
    notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len;
    ASSERT_TRUE(tavoUnixAddress(root.file("notify"), addr, len));
    ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }
  void TearDown() override {
    for (int fd : {agent_, hkb_, notify_})
      if (fd >= 0) close(fd);
  }

  CliActivation activation() { return {{{"agent", agent_}, {"hkb", hkb_}}, root.file("notify")}; }

  // The next notification, or "" when none arrives in time.
  std::string notification(int timeoutMs = 30000) {
    pollfd p = {notify_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buf[4096];
    ssize_t n = recv(notify_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  ino_t inode(const std::string& name) {
    struct stat st;
    return lstat(root.file(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  int agent_ = -1, hkb_ = -1, notify_ = -1;
};

TEST_F(DaemonActivationTest, ServesThePassedSocketsNotifiesAndLeavesThemListening) {
  ino_t agentFile = inode("agent"), hkbFile = inode("hkb_door");
  CliDaemon daemon(RAPCM_AGENTD_BIN, root.path(), {}, {}, activation());
  std::string ready = notification();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << daemon.errText();
  ASSERT_TRUE(daemon.waitReady()) << daemon.errText();

  CliResult r = rapcm({"-d", "3", "assign", "SB9"});  // the HKB door
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDomain3().count("SB9"), 1u);  // the agent socket
  // Served on the sockets the test bound, not on ones the daemon made.
  EXPECT_EQ(inode("agent"), agentFile);
  EXPECT_EQ(inode("hkb_door"), hkbFile);

  ASSERT_EQ(daemon.stop(SIGTERM), 0) << daemon.errText();
  EXPECT_NE(notification().find("STOPPING=1"), std::string::npos);
  // The service manager's sockets outlive the service, still listening, so
  // the next client starts it again.
  EXPECT_EQ(inode("agent"), agentFile);
  for (const char* name : {"agent", "hkb_door"}) {
    int fd = tavoUnixConnect(root.file(name));
    EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
    if (fd >= 0) close(fd);
  }
}

TEST_F(DaemonActivationTest, RefusesASocketItCannotPlace) {
  struct Case {
    std::vector<std::pair<std::string, int>> sockets;
    const char* expected;
  } cases[] = {
      {{{"agent", agent_}, {"control", hkb_}}, "named 'control', not 'agent' or 'hkb'"},
      // Names swapped: each socket is bound where the other belongs.
      {{{"hkb", agent_}, {"agent", hkb_}}, "'hkb' passed by the service manager is bound at "},
  };
  for (const Case& c : cases) {
    CliDaemon daemon(RAPCM_AGENTD_BIN, root.path(), {}, {}, {c.sockets, root.file("notify")});
    EXPECT_FALSE(daemon.waitReady()) << c.expected;
    EXPECT_EQ(daemon.stop(SIGKILL), 1) << c.expected;
    EXPECT_NE(daemon.errText().find(c.expected), std::string::npos) << daemon.errText();
    unlink(root.file("agentd.err").c_str());
  }
}

}  // namespace
