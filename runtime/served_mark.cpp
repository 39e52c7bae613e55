#include "runtime/served_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "base/Files.h"

namespace tavo {

namespace {

const char kMarkName[] = "/agentd.served";

std::string readMark(const std::string& root) {
  int fd = -1;
  if (!openRegularFile(root + kMarkName, O_RDONLY, 0, fd).ok()) return "";
  char buf[256];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  std::string text = n > 0 ? std::string(buf, size_t(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // An empty mark still says a daemon was here.
  return text.empty() ? "rapcm-agentd" : text;
}

}  // namespace

Status markServedByDaemon(const std::string& serves) {
  const std::string path = tavoRuntimeDir() + kMarkName;
  // Whoever reaches the root may read what serves it; only we write it.
  int fd = -1;
  Status opened = openRegularFile(path, O_WRONLY | O_CREAT, 0644, fd);
  if (!opened.ok()) return opened;
  const std::string text = serves + "\n";
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
  Status written = ok ? Status::OK() : Status::fromErrno(errno, path);
  close(fd);
  return written;
}

std::string daemonServedMark() { return readMark(tavoRuntimeDir()); }

std::string systemRootServedMark() { return readMark(TAVO_DEFAULT_RUNTIME_DIR); }

}  // namespace tavo
