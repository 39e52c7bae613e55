#include "runtime/runtime_root.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <tavo/TavoPaths.h>
#include "agent/AgentGroup.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

std::string gReadOnlyNeeds;

bool inGroup(gid_t group) {
  if (getegid() == group) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[size_t(i)] == group) return true;
  return false;
}

// The shared root when a daemon serves it, or when it keeps this user out
// (prepareRuntimeRoot then says who may reach it).
bool sharedRootFor() {
  const std::string agent = std::string(TAVO_DEFAULT_RUNTIME_DIR) + "/agent";
  int fd = tavoUnixConnect(agent);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EACCES;
}

}  // namespace

std::string defaultRuntimeRoot(const std::string& explicitRoot) {
  if (!explicitRoot.empty()) return explicitRoot;
  const char* env = getenv("TAVO_RUNTIME_DIR");
  if (env && *env) return env;
  if (geteuid() == 0 || sharedRootFor()) return TAVO_DEFAULT_RUNTIME_DIR;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg && xdg[0] == '/' && stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(xdg) + "/tavo";
  return "/tmp/tavo-" + std::to_string(geteuid());
}

bool prepareRuntimeRoot(const std::string& root, std::string& why) {
  auto fail = [&](const std::string& text) {
    why = "runtime root " + root + ": " + text;
    return false;
  };
  if (root.empty() || root[0] != '/') return fail("not an absolute path");
  struct stat st;
  // lstat: a symbolic link planted at a predictable /tmp name must not lead
  // us into someone else's directory.
  if (lstat(root.c_str(), &st) < 0) {
    if (errno != ENOENT) return fail(strerror(errno));
    if (mkdir(root.c_str(), 0700) < 0 && errno != EEXIST) return fail(std::string("cannot create: ") + strerror(errno));
    if (lstat(root.c_str(), &st) < 0) return fail(strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  // Or root's, shared with a group the user is in (0750 root:tavo): the
  // members use the daemon there, and nobody but root may write to it.
  bool groupShared = st.st_uid == 0 && (st.st_mode & S_IXGRP);
  // Members of its read-only group (tavo-ro) reach it too; the agent then
  // serves them only what changes nothing.
  const gid_t readOnly = groupShared ? agentReadOnlyGroup(st.st_gid) : gid_t(-1);
  const bool member = groupShared && inGroup(st.st_gid);
  const bool readOnlyMember = groupShared && !member && readOnly != gid_t(-1) && inGroup(readOnly);
  gReadOnlyNeeds.clear();
  if (st.st_uid != geteuid() && geteuid() != 0 && readOnlyMember)
    gReadOnlyNeeds = "group " + agentGroupName(st.st_gid) + " (you are in " + agentGroupName(readOnly) + ")";
  if (st.st_uid != geteuid() && !member && !readOnlyMember) {
    if (groupShared && !(st.st_mode & S_IXOTH)) {
      why = "permission denied: only members of group " + agentGroupName(st.st_gid) + " can reach the agent at " +
            root + "/agent";
      return false;
    }
    return fail("owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " + std::to_string(geteuid()) +
                "); refusing to use it");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return fail(std::string("writable by group or others (mode ") + mode + "); refusing to use it (chmod go-w)");
  }
  tavoSetRuntimeDir(root);
  return true;
}

const std::string& runtimeRootReadOnly() { return gReadOnlyNeeds; }

bool agentAnswers() {
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace tavo
