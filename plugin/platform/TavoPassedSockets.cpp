/*
 * A mutex-guarded list pairs each passed socket's path with its descriptor, and lookups compare
 * paths as exact strings, so a service must spell its path just as it was registered.
 */
#include "plugin/platform/TavoPassedSockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "plugin/platform/TavoThreadAnnotations.h"

namespace {

struct Passed {
  std::string path;
  int fd;
};

// Takes no other lock.
TavoMutex gMutex;
std::vector<Passed> gPassed GUARDED_BY(gMutex);

}  // namespace

void tavoPassListener(const std::string& path, int fd) {
  TavoMutexLock lock(gMutex);
  gPassed.push_back({path, fd});
}

int tavoPassedListener(const std::string& path) {
  TavoMutexLock lock(gMutex);
  // The first entry for a path wins: registering it again does not replace the descriptor handed
  // out here.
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
