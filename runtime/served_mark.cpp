#include "runtime/served_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "agent/AgentFiles.h"

namespace tavo {

namespace {

const char kMarkName[] = "/agentd.served";

std::string readMark(const std::string& root) {
  std::string why;
  int fd = agentOpenFile(root + kMarkName, O_RDONLY, 0, why);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  std::string text = n > 0 ? std::string(buf, size_t(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // An empty mark still says a daemon was here.
  return text.empty() ? "rapcm-agentd" : text;
}

}  // namespace

bool markServedByDaemon(const std::string& serves, std::string& why) {
  const std::string path = tavoRuntimeDir() + kMarkName;
  // Whoever reaches the root may read what serves it; only we write it.
  int fd = agentOpenFile(path, O_WRONLY | O_CREAT, 0644, why);
  if (fd < 0) return false;
  const std::string text = serves + "\n";
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
  if (!ok) why = path + ": " + strerror(errno);
  close(fd);
  return ok;
}

std::string daemonServedMark() { return readMark(tavoRuntimeDir()); }

std::string systemRootServedMark() { return readMark(TAVO_DEFAULT_RUNTIME_DIR); }

}  // namespace tavo
