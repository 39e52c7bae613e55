#include "runtime/runtime_root.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "base/Files.h"
#include "base/Group.h"
#include "plugin/platform/TavoSocket.h"
#include "runtime/served_mark.h"

namespace tavo {

namespace {

std::string gReadOnlyNeeds;

// The shared root when a daemon serves it, or when it keeps this user out
// (prepareRuntimeRoot then says who may reach it); for a command also when
// a daemon served it and is gone, so the command says so instead of
// serving a private root.
bool sharedRootFor(bool command) {
  const std::string agent = std::string(TAVO_DEFAULT_RUNTIME_DIR) + "/agent";
  int fd = tavoUnixConnect(agent);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == EACCES) return true;
  return command && !systemRootServedMark().empty();
}

}  // namespace

std::string defaultRuntimeRoot(const std::string& explicitRoot, bool command) {
  if (!explicitRoot.empty()) return explicitRoot;
  const char* env = getenv("TAVO_RUNTIME_DIR");
  if (env && *env) return env;
  if (geteuid() == 0 || sharedRootFor(command)) return TAVO_DEFAULT_RUNTIME_DIR;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg && xdg[0] == '/' && stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(xdg) + "/tavo";
  return "/tmp/tavo-" + std::to_string(geteuid());
}

Status prepareRuntimeRoot(const std::string& root) {
  if (root.empty() || root[0] != '/') return Status::error(EINVAL, "runtime root " + root + ": not an absolute path");
  FolderPolicy policy;
  policy.rootsGroupFolder = true;
  gid_t onlyGroup = gid_t(-1);
  Status safe = ensureSafeFolder(root, policy, &onlyGroup);
  if (onlyGroup != gid_t(-1))
    return Status::error(EACCES, "permission denied: only members of group " + groupName(onlyGroup) +
                                     " can reach the agent at " + root + "/agent");
  if (!safe.ok()) return safe.prefixed("runtime root ");
  // A member of the read-only group alone (tavo-ro, not tavo) is let in to
  // look; what a change needs is told with its refusal.
  gReadOnlyNeeds.clear();
  struct stat st;
  if (geteuid() != 0 && lstat(root.c_str(), &st) == 0 && st.st_uid != geteuid() && !inGroup(st.st_gid)) {
    const gid_t readOnly = readOnlyGroup(st.st_gid);
    if (inGroup(readOnly)) gReadOnlyNeeds = readOnlyNeeds(st.st_gid, readOnly);
  }
  tavoSetRuntimeDir(root);
  return Status::OK();
}

const std::string& runtimeRootReadOnly() { return gReadOnlyNeeds; }

bool agentAnswers() {
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace tavo
