#include "base/Group.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <tavo/TavoLog.h>

namespace tavo {

namespace {

// The root is writable by the server alone, so nobody can swap what the
// path names between these calls.
Status share(const std::string& path, gid_t group, mode_t mode) {
  if (lchown(path.c_str(), uid_t(-1), group) == 0 && chmod(path.c_str(), mode) == 0) return Status::OK();
  Status s = Status::fromErrno(errno, "cannot give " + path + " to group " + std::to_string(group));
  TAVO_LOG_FAILURE(0, "shared runtime root: %s", s.message());
  return s;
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

gid_t sharedGroup(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return gid_t(-1);
  // Shared on purpose: open to a group other than its user's own and
  // closed to everyone else (a 0755 root is merely a default umask).
  bool shared = (st.st_mode & S_IXGRP) && !(st.st_mode & S_IRWXO) && st.st_gid != ownPrimaryGroup();
  return shared ? st.st_gid : gid_t(-1);
}

Status shareSocket(const std::string& path, gid_t group) { return share(path, group, 0660); }

Status shareFolder(const std::string& path, gid_t group) { return share(path, group, S_ISGID | S_ISVTX | 0770); }

bool inGroup(gid_t group) {
  if (group == gid_t(-1)) return false;
  if (getegid() == group) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[size_t(i)] == group) return true;
  return false;
}

gid_t readOnlyGroup(gid_t shared) {
  if (shared == gid_t(-1)) return gid_t(-1);
  const std::string name = groupName(shared) + "-ro";
  group g, *found = nullptr;
  char buf[4096];
  if (getgrnam_r(name.c_str(), &g, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
  return gid_t(-1);
}

std::string groupName(gid_t gid) {
  group g, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

std::string readOnlyNeeds(gid_t group, gid_t readOnly) {
  return "group " + groupName(group) + " (you are in " + groupName(readOnly) + ")";
}

}  // namespace tavo
