#include "runtime_root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentFiles.h"
#include <tavo/TavoPaths.h>
#include "TavoSocket.h"

std::string defaultRuntimeRoot(const std::string& explicitRoot) {
  if (!explicitRoot.empty()) return explicitRoot;
  const char* env = getenv("TAVO_RUNTIME_DIR");
  if (env && *env) return env;
  if (geteuid() == 0) return TAVO_DEFAULT_RUNTIME_DIR;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg && xdg[0] == '/' && stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(xdg) + "/tavo";
  return "/tmp/tavo-" + std::to_string(geteuid());
}

bool prepareRuntimeRoot(const std::string& root, std::string& why) {
  if (root.empty() || root[0] != '/') {
    why = "runtime root " + root + ": not an absolute path";
    return false;
  }
  if (!agentPrivateDir(root, 0700, why)) {
    why = "runtime root " + why;
    return false;
  }
  tavoSetRuntimeDir(root);
  return true;
}

bool agentAnswers() {
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  if (fd < 0) return false;
  close(fd);
  return true;
}
