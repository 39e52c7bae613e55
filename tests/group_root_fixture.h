#ifndef GROUP_ROOT_FIXTURE_H
#define GROUP_ROOT_FIXTURE_H

// A runtime root shared with a group the test makes, with users of its own
// (created here, removed at the end), and rapcm run as each of them from a
// copy they can reach. Root only: the tests skip elsewhere.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

class GroupRootTest : public CliTest {
 protected:
  static bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // A system group; false when groupadd fails.
  bool makeGroup(const std::string& name) {
    if (!run("groupadd --system " + name)) return false;
    groups_.push_back(name);
    return true;
  }
  // A system user without a home, in group when one is given.
  bool makeUser(const std::string& name, const std::string& group = "") {
    if (!run("useradd --system --no-create-home --shell /usr/sbin/nologin " +
             (group.empty() ? "" : "-G " + group + " ") + name))
      return false;
    users_.push_back(name);
    return true;
  }
  // The root made 0750 root:group, as a shared root is, and rapcm staged
  // where every user can run it.
  bool shareRootWith(const std::string& name) {
    const struct group* g = getgrnam(name.c_str());
    if (g == nullptr || chown(root.path().c_str(), 0, g->gr_gid) != 0 || chmod(root.path().c_str(), 0750) != 0)
      return false;
    staged_.reset(new CliStaged({RAPCM_BIN}));
    return staged_->failure().empty();
  }

  void TearDown() override {
    daemon_.reset();
    staged_.reset();
    for (const std::string& u : users_) run("userdel " + u);
    for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) run("groupdel " + *g);
  }

  // rapcm as user, with that user's groups, on runtimeDir (the root when
  // empty); root runs the build's own.
  CliResult rapcmAs(const std::string& user, std::vector<std::string> args, const std::string& runtimeDir = "") {
    if (user == "root") return rapcm(args);
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--",
                               staged_->program(RAPCM_BIN)});
    return cliRun(args, staged_->environment(cliEnvironment(root.path(), runtimeDir)));
  }

  void startDaemon() {
    daemon_.reset(new CliDaemon(RAPCM_AGENTD_BIN, root.path()));
    ASSERT_TRUE(daemon_->waitReady()) << daemon_->errText();
  }

  std::unique_ptr<CliStaged> staged_;
  std::unique_ptr<CliDaemon> daemon_;

 private:
  std::vector<std::string> groups_, users_;
};

#endif
