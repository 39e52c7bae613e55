#include "plugin/platform/TavoPassedSockets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "plugin/platform/TavoThreadAnnotations.h"

namespace {

struct Passed {
  std::string path;
  int fd;
  ino_t ino;  // the socket itself, whatever descriptor a service holds it by
};

// Taken inside a listener's own mutex when it stops; takes none itself.
TavoMutex gMutex;
std::vector<Passed> gPassed GUARDED_BY(gMutex);

ino_t socketInode(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

void tavoPassListener(const std::string& path, int fd) {
  TavoMutexLock lock(gMutex);
  gPassed.push_back({path, fd, socketInode(fd)});
}

int tavoPassedListener(const std::string& path) {
  TavoMutexLock lock(gMutex);
  for (const Passed& p : gPassed)
    if (p.path == path) return fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
  return -1;
}

bool tavoIsPassedPath(const std::string& path) {
  TavoMutexLock lock(gMutex);
  for (const Passed& p : gPassed)
    if (p.path == path) return true;
  return false;
}

std::string tavoPassedPathOf(int fd) {
  TavoMutexLock lock(gMutex);
  ino_t ino = socketInode(fd);
  for (const Passed& p : gPassed)
    if (ino != 0 && p.ino == ino) return p.path;
  return "";
}
