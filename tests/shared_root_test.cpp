// One rapcm-agentd shared by the members of a group, the way the package
// sets it up (/run/tavo, 0750 root:tavo): members use it, each in sessions
// of their own; anyone else is told who may; the daemon's log names who
// changed what. The group and its users are made here and removed again.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/cli_fixture.h"

namespace {

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

class SharedRootTest : public CliTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and users";
    std::string tag = std::to_string(getpid());
    group_ = "tavot" + tag;
    member_ = "tavom" + tag;
    outsider_ = "tavoo" + tag;
    if (!run("groupadd --system " + group_)) GTEST_SKIP() << "groupadd failed";
    made_ = true;
    ASSERT_TRUE(run("useradd --system --no-create-home --shell /usr/sbin/nologin -G " + group_ + " " + member_));
    ASSERT_TRUE(run("useradd --system --no-create-home --shell /usr/sbin/nologin " + outsider_));
    gid_ = getgrnam(group_.c_str())->gr_gid;
    memberUid_ = getpwnam(member_.c_str())->pw_uid;
    ASSERT_EQ(chown(root.path().c_str(), 0, gid_), 0);
    ASSERT_EQ(chmod(root.path().c_str(), 0750), 0);
    staged_.reset(new CliStaged({RAPCM_BIN}));
    ASSERT_EQ(staged_->failure(), "");
  }
  void TearDown() override {
    daemon_.reset();
    staged_.reset();
    if (!made_) return;
    run("userdel " + member_);
    run("userdel " + outsider_);
    run("groupdel " + group_);
  }

  // rapcm as user, with that user's groups, on runtimeDir (the root when
  // empty); a copy the user can reach, wherever the build tree is.
  CliResult rapcmAs(const std::string& user, std::vector<std::string> args, const std::string& runtimeDir = "") {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--",
                               staged_->program(RAPCM_BIN)});
    return cliRun(args, staged_->environment(cliEnvironment(root.path(), runtimeDir)));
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

  bool made_ = false;
  std::string group_, member_, outsider_;
  gid_t gid_ = 0;
  uid_t memberUid_ = 0;
  std::unique_ptr<CliDaemon> daemon_;
  std::unique_ptr<CliStaged> staged_;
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

}  // namespace
