#include "agent/AgentGroup.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tavo/TavoLog.h>

namespace tavo {

namespace {

// The root is writable by the server alone, so nobody can swap what the
// path names between these calls.
int share(const std::string& path, gid_t group, mode_t mode) {
  if (lchown(path.c_str(), uid_t(-1), group) == 0 && chmod(path.c_str(), mode) == 0) return 0;
  int err = errno;
  TAVO_LOG_FAILURE(0, "shared runtime root: cannot give %s to group %u: %s", path, unsigned(group), strerror(err));
  return err;
}

// The primary group of the server's user: a root open to it alone (a user's
// own group) is not shared on purpose.
gid_t ownPrimaryGroup() {
  passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_gid;
  return getgid();
}

}  // namespace

gid_t agentSharedGroup(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return gid_t(-1);
  // Shared on purpose: open to a group other than its user's own and
  // closed to everyone else (a 0755 root is merely a default umask).
  bool shared = (st.st_mode & S_IXGRP) && !(st.st_mode & S_IRWXO) && st.st_gid != ownPrimaryGroup();
  return shared ? st.st_gid : gid_t(-1);
}

int agentShareSocket(const std::string& path, gid_t group) { return share(path, group, 0660); }

int agentShareFolder(const std::string& path, gid_t group) { return share(path, group, S_ISGID | S_ISVTX | 0770); }

gid_t agentReadOnlyGroup(gid_t shared) {
  if (shared == gid_t(-1)) return gid_t(-1);
  const std::string name = agentGroupName(shared) + "-ro";
  group g, *found = nullptr;
  char buf[4096];
  if (getgrnam_r(name.c_str(), &g, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
  return gid_t(-1);
}

std::string agentGroupName(gid_t gid) {
  group g, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

}  // namespace tavo
