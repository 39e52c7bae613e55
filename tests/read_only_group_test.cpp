// The read-only group of a shared root (the package's tavo-ro beside tavo):
// real users of each kind drive every operation through one daemon, which
// decides from each peer's credentials what it serves; the HKB door refuses
// the read-only group's board events. The groups and users are made here
// and removed again.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tests/group_root_fixture.h"

namespace {

class ReadOnlyGroupTest : public GroupRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make groups and users";
    std::string tag = std::to_string(getpid());
    group_ = "tavor" + tag;
    readOnly_ = group_ + "-ro";
    member_ = "tavrm" + tag;
    looker_ = "tavrl" + tag;
    outsider_ = "tavro" + tag;
    if (!makeGroup(group_)) GTEST_SKIP() << "groupadd failed";
    ASSERT_TRUE(makeGroup(readOnly_));
    ASSERT_TRUE(makeUser(member_, group_));
    ASSERT_TRUE(makeUser(looker_, readOnly_));
    ASSERT_TRUE(makeUser(outsider_));
    ASSERT_TRUE(shareRootWith(group_));
    startDaemon();
  }

  std::string group_, readOnly_, member_, looker_, outsider_;
};

TEST_F(ReadOnlyGroupTest, EachKindOfUserMayDoWhatTheTableSays) {
  struct Op {
    std::vector<std::string> args;
    bool changes;
  };
  // In pairs that leave the platform as they found it, so that every user
  // starts from the same boards.
  const Op ops[] = {
      {{"-d", "3", "list"}, false},
      {{"--all", "list"}, false},
      {{"-d", "3", "resources", "SB3"}, false},
      {{"-d", "3", "help"}, false},
      {{"-d", "3", "compare", "SB1", "SB2"}, false},
      {{"sessions"}, false},
      {{"-d", "3", "-y", "configure", "SB4"}, true},
      {{"-d", "3", "-y", "unconfigure", "SB4"}, true},
      {{"-d", "3", "connect", "SB5"}, true},
      {{"-d", "3", "-y", "disconnect", "SB5"}, true},
      {{"-d", "3", "assign", "SB9"}, true},
      {{"-d", "3", "unassign", "SB9"}, true},
      {{"-d", "3", "test", "SB3"}, true},
      {{"-d", "3", "private", "assign", "SB10"}, true},
      {{"-d", "3", "private", "unassign", "SB10"}, true},
  };
  struct Who {
    std::string user;
    const char* kind;
  };
  const Who users[] = {{member_, "member of the group"},
                       {looker_, "member of the read-only group"},
                       {outsider_, "anyone else"},
                       {"root", "root, the daemon's user"}};
  for (const Who& w : users) {
    for (const Op& op : ops) {
      std::string what = std::string(w.kind) + ": rapcm";
      for (const std::string& a : op.args) what += " " + a;
      SCOPED_TRACE(what);
      CliResult r = rapcmAs(w.user, op.args);
      if (w.user == outsider_) {
        EXPECT_EQ(r.status, 7);
        EXPECT_NE(r.err.find("permission denied: only members of group " + group_), std::string::npos) << r.err;
      } else if (w.user == looker_ && op.changes) {
        // The command as typed.
        const std::string verb = op.args[2] == "-y" ? op.args[3] : op.args[2];
        const std::string word = verb == "private" ? "private " + op.args[3] : verb;
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.err.find("permission denied: " + word + " needs membership of group " + group_ + " (you are in " +
                             readOnly_ + ")"),
                  std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
    }
  }
  // The line a person sees, as the README shows it.
  CliResult r = rapcmAs(looker_, {"-d", "3", "-y", "configure", "SB4"});
  EXPECT_NE(r.err.find("rapcm: configure SB4: permission denied: configure needs membership of group " + group_ +
                       " (you are in " + readOnly_ + ")\n"),
            std::string::npos)
      << r.err;
  // What the read-only group was refused never reached the platform.
  EXPECT_EQ(occupant("SB4"), "unconfigured");
  EXPECT_EQ(listDomain3().count("SB9"), 0u);
  const std::string log = cliReadFile(root.file("log"));
  EXPECT_NE(log.find("configure refused to read-only uid " + std::to_string(getpwnam(looker_.c_str())->pw_uid)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"3:SB9\" of read-only uid"), std::string::npos) << log;
}

}  // namespace
