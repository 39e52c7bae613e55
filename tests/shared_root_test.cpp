// One rapcm-agentd shared by the members of a group, the way the package
// sets it up (/run/tavo, 0750 root:tavo): members use it, each in sessions
// of their own; anyone else is told who may; the daemon's log names who
// changed what. The group and its users are made here and removed again.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <tavo/TavoLog.h>
#include "tests/group_root_fixture.h"
#include "tests/support/AgentClient.h"

namespace {

// A scripted client acting as another user: a child that takes the user's
// uid and groups, runs fn and sends back what it returns, then holds what
// fn opened until released (or killed with the object).
class ChildAs {
 public:
  ChildAs(const std::string& user, const std::function<std::string()>& fn) {
    int out[2], hold[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      close(hold[1]);
      passwd* pw = getpwnam(user.c_str());
      if (pw == nullptr || initgroups(user.c_str(), pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
          setuid(pw->pw_uid) != 0)
        _exit(100);
      std::string result = fn() + "\n";
      if (write(out[1], result.data(), result.size()) < 0) _exit(101);
      char byte;
      while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(out[1]);
    close(hold[0]);
    out_ = out[0];
    hold_ = hold[1];
  }
  ~ChildAs() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      release();
    }
    if (out_ >= 0) close(out_);
  }
  // What fn returned; "" when the child ended or timeoutMs passed first.
  std::string result(int timeoutMs = 60000) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find('\n') == std::string::npos) {
      int left = int(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p = {out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return "";
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      text.append(buf, size_t(n));
    }
    return text.substr(0, text.find('\n'));
  }
  // Lets the child end, and reaps it.
  void release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    if (pid_ > 0) cliWait(pid_, 30000);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, hold_ = -1;
};

// A connection that asked for a session of domain: its descriptor when one
// was granted, else -1 with the refusal's result and text in why.
int heldSession(const std::string& socket, unsigned domain, std::string& why) {
  int fd = tavoUnixConnect(socket);
  AgentMessage reply;
  if (fd < 0 || agentSend(fd, testSessionRequest(domain)) != AGENT_IO_OK || testRecvReply(fd, reply) != AGENT_IO_OK) {
    why = "no reply";
    if (fd >= 0) close(fd);
    return -1;
  }
  int32_t result = -1;
  reply.getInt32(AGENT_KEY_RESULT, result);
  if (result == 0) return fd;
  AgentText text;
  reply.getText(AGENT_KEY_ERRSTRING, text);
  why = std::to_string(result) + " " + text.value_or("");
  close(fd);
  return -1;
}

class SharedRootTest : public GroupRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and users";
    std::string tag = std::to_string(getpid());
    group_ = "tavot" + tag;
    member_ = "tavom" + tag;
    member2_ = "tavon" + tag;
    member3_ = "tavop" + tag;
    member4_ = "tavoq" + tag;
    outsider_ = "tavoo" + tag;
    if (!makeGroup(group_)) GTEST_SKIP() << "groupadd failed";
    for (const std::string* m : {&member_, &member2_, &member3_, &member4_}) ASSERT_TRUE(makeUser(*m, group_));
    ASSERT_TRUE(makeUser(outsider_));
    gid_ = getgrnam(group_.c_str())->gr_gid;
    memberUid_ = getpwnam(member_.c_str())->pw_uid;
    ASSERT_TRUE(shareRootWith(group_));
  }

  // Runs a shell command line as user.
  bool shellAs(const std::string& user, const std::string& command) {
    return run("/usr/bin/setpriv --reuid=" + user + " --regid=" + user + " --init-groups -- /bin/sh -c '" + command +
               "'");
  }

  std::string daemonLog() {
    std::ifstream in(root.file("log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  mode_t mode(const std::string& name) {
    struct stat st;
    return lstat(root.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  gid_t groupOf(const std::string& name) {
    struct stat st;
    return lstat(root.file(name).c_str(), &st) == 0 ? st.st_gid : gid_t(-1);
  }

  std::string group_, member_, member2_, member3_, member4_, outsider_;
  gid_t gid_ = 0;
  uid_t memberUid_ = 0;
};

TEST_F(SharedRootTest, MembersShareTheDaemonAndOthersAreToldWhoMay) {
  daemon_.reset(new CliDaemon(RAPCM_AGENTD_BIN, root.path()));
  ASSERT_TRUE(daemon_->waitReady()) << daemon_->errText();
  // What members reach is the group's; their rendezvous folders let each
  // make, but nobody remove, a path.
  EXPECT_EQ(mode("agent") & 0777, 0660u);
  EXPECT_EQ(groupOf("agent"), gid_);
  EXPECT_EQ(groupOf("hkb_door"), gid_);
  EXPECT_EQ(mode("domain_D"), mode_t(S_ISGID | S_ISVTX | 0770));
  EXPECT_EQ(groupOf("domain_D"), gid_);

  // A state change with progress messages needs the member's own callback
  // server in the shared domain folder; assign goes through the HKB door.
  CliResult r = rapcmAs(member_, {"-d", "3", "configure", "SB4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SB4: configured"), std::string::npos) << r.out;
  r = rapcmAs(member_, {"-d", "3", "assign", "SB9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occupant("SB4"), "configured");
  EXPECT_EQ(listDomain3().count("SB9"), 1u);

  r = rapcmAs(outsider_, {"-d", "3", "list"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.err, "rapcm: permission denied: only members of group " + group_ + " can reach the agent at " +
                       root.path() + "/agent\n");

  std::string log = daemonLog();
  std::string uid = "by uid " + std::to_string(memberUid_);
  EXPECT_NE(log.find("domain D: configure SB4 requested " + uid), std::string::npos) << log;
  EXPECT_NE(log.find("\"3:SB9\" posted " + uid), std::string::npos) << log;
}

TEST_F(SharedRootTest, MembersRefuseARootOthersCouldWriteToOrALinkToIt) {
  std::string link = root.path() + ".link";
  ASSERT_EQ(symlink(root.path().c_str(), link.c_str()), 0);
  struct Case {
    mode_t mode;
    std::string dir, expected;
  } cases[] = {
      {0770, root.path(), "writable by group or others (mode 0770)"},
      {0757, root.path(), "writable by group or others (mode 0757)"},
      // A link planted where the shared root is expected.
      {0750, link, "runtime root " + link + ": not a directory"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(root.path().c_str(), c.mode), 0);
    CliResult r = rapcmAs(member_, {"-d", "3", "list"}, c.dir);
    EXPECT_EQ(r.status, 7) << c.expected;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
  unlink(link.c_str());
}

struct stat statOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

// A session's rendezvous name goes with the session, and whatever another
// user left or planted at a name (root's leftover, a member's file, a link
// to /etc/shadow, a FIFO) stops nobody setting up: the daemon clears the
// stale name of a session nobody holds, and nothing is followed.
TEST_F(SharedRootTest, EveryMemberSetsUpInADomainWhateverOthersLeftAtItsNames) {
  startDaemon();
  const std::string dir = root.file("domain_D") + "/";
  CliResult r = rapcmAs(member_, {"-d", "3", "-y", "configure", "SB4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(cliPathExists(dir + "callback_0")) << "a member's rendezvous name outlived its session";
  r = rapcmAs(member2_, {"-d", "3", "list", "SB3"});
  ASSERT_EQ(r.status, 0) << r.err;

  const struct stat shadow = statOf("/etc/shadow");
  ASSERT_EQ(close(open((dir + "callback_0").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666)), 0);  // root's
  std::string plant = "ln -s /etc/shadow " + dir + "callback_1 && mkfifo " + dir + "callback_2";
  for (int s = 3; s < 10; ++s) plant += " && touch " + dir + "callback_" + std::to_string(s);
  ASSERT_TRUE(shellAs(member2_, plant));

  // Each a different member, each needing a callback server of its own.
  r = rapcmAs(member_, {"-d", "3", "-y", "unconfigure", "SB4"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = rapcmAs(member3_, {"-d", "3", "-y", "configure", "SB4"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = rapcmAs(member2_, {"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Its contents are useradd's to change meanwhile; its type, owner and
  // mode are what a followed link would have changed.
  const struct stat after = statOf("/etc/shadow");
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode, shadow.st_mode);
  EXPECT_EQ(after.st_uid, shadow.st_uid);
  EXPECT_NE(daemonLog().find("removed the stale " + dir + "callback_0"), std::string::npos) << daemonLog();
}

// Connections that are granted a session and never ask: no member holds
// more than its share of a domain, the last session stays for root, and
// an unused session is reclaimed long before the 30 s idle limit.
TEST_F(SharedRootTest, NoMemberHoldsMoreThanItsShareOfADomainAndRootAlwaysGetsOne) {
  startDaemon();
  const std::string socket = root.file("agent");
  auto holder = [socket](int tries) {
    return [socket, tries] {
      int granted = 0;
      std::string why;
      for (int i = 0; i < tries; ++i)
        if (heldSession(socket, 3, why) >= 0) ++granted;  // held until the child ends
      return std::to_string(granted) + " " + why;
    };
  };
  const std::string share = "3";  // of a domain's 10, per member
  const std::string exhausted = std::to_string(TAVO_AGENT_SESSIONS_EXHAUSTED) + " ";
  auto refused = [&](const std::string& user) {
    return share + " " + exhausted + "uid " + std::to_string(getpwnam(user.c_str())->pw_uid) + " holds " + share +
           ", its share in domain D";
  };
  ChildAs a(member_, holder(11));
  EXPECT_EQ(a.result(), refused(member_));
  ChildAs b(member2_, holder(4));
  EXPECT_EQ(b.result(), refused(member2_));
  ChildAs c(member3_, holder(4));
  EXPECT_EQ(c.result(), refused(member3_));
  // Nine held by members; the tenth is root's.
  CliResult r = rapcmAs(member4_, {"-d", "3", "list", "SB3"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no free agent session in the domain: the last one is kept for root in domain D"),
            std::string::npos)
      << r.err;
  r = rapcm({"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Never used, the members' sessions go back within the short limit; one
  // is all the next member needs.
  EXPECT_TRUE(cliWaitForText(root.file("log"), "within 5000 ms of the session's grant, connection dropped", 20000));
  r = rapcmAs(member4_, {"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Four members each opening 300 idle connections: each gets at most its
// share of what the others leave, so root and the next member still get
// in; a member past its share is told so in words (exit 6).
TEST_F(SharedRootTest, MembersCannotCrowdOutRootOrEachOther) {
  startDaemon();
  const std::string socket = root.file("agent");
  // Counts its connections the daemon kept: a refused one is answered at
  // once, and one refused last shows every earlier one was decided.
  auto flood = [socket] {
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) fds.push_back(tavoUnixConnect(socket));
    int probe = tavoUnixConnect(socket);
    pollfd p = {probe, POLLIN, 0};
    if (probe < 0 || poll(&p, 1, 20000) != 1) return std::string("probe not answered");
    int kept = 0;
    for (int fd : fds) {
      pollfd q = {fd, POLLIN, 0};
      if (fd >= 0 && poll(&q, 1, 0) == 0) ++kept;
    }
    return std::to_string(kept);
  };
  ChildAs a(member_, flood);
  EXPECT_EQ(a.result(), "256");
  ChildAs b(member2_, flood);
  EXPECT_EQ(b.result(), "256");
  ChildAs c(member3_, flood);
  EXPECT_EQ(c.result(), "256");
  ChildAs d(member4_, flood);
  EXPECT_EQ(d.result(), "128");

  CliResult r = rapcm({"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = rapcmAs(member4_, {"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("the configuration agent is not reachable: the agent refused the connection: uid " +
                       std::to_string(getpwnam(member4_.c_str())->pw_uid) + " holds 128 connections, its share"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("malformed"), std::string::npos) << r.err;
}

// Monitors are never dropped as idle, so they have a cap of their own.
TEST_F(SharedRootTest, MonitorsAreCappedPerUid) {
  startDaemon();
  const std::string socket = root.file("agent");
  auto monitors = [socket] {
    int ok = 0;
    std::string why;
    for (int i = 0; i < 20; ++i) {
      int fd = tavoUnixConnect(socket);
      AgentMessage request, reply;
      request.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
      int32_t result = -1;
      if (agentSend(fd, request) == AGENT_IO_OK && agentRecv(fd, reply, 20000) == AGENT_IO_OK &&
          reply.getInt32(AGENT_KEY_RESULT, result) && result == 0) {
        ++ok;  // held until the child ends
      } else {
        AgentText text;
        reply.getText(AGENT_KEY_ERRSTRING, text);
        why = text.value_or("");
        close(fd);
      }
    }
    return std::to_string(ok) + " " + why;
  };
  ChildAs m(member3_, monitors);
  EXPECT_EQ(m.result(), "16 the agent refused the subscription: uid " +
                            std::to_string(getpwnam(member3_.c_str())->pw_uid) +
                            " holds 16 subscriptions, the most one user may");
}

}  // namespace
