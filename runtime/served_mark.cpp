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
  std::string text = readShortText(fd, 255);
  close(fd);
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
  Status written = replaceText(fd, text) ? Status::OK() : Status::fromErrno(errno, path);
  close(fd);
  return written;
}

std::string daemonServedMark() { return readMark(tavoRuntimeDir()); }

std::string systemRootServedMark() { return readMark(TAVO_DEFAULT_RUNTIME_DIR); }

}  // namespace tavo
