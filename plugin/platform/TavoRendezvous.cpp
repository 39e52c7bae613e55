#include "TavoRendezvous.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "TavoSocket.h"

namespace {

pthread_mutex_t gUmaskMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned> gTempCounter{0};

// One connection per server: a backlog of one is all a session needs.
constexpr int kBacklog = 1;

// Beside the path, unique per process and attach, so two servers never bind
// the same temporary name.
std::string temporaryName(const char* path) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%x.%x", unsigned(getpid()), gTempCounter.fetch_add(1) + 1);
  return std::string(path) + suffix;
}

int bindAt(int fd, const std::string& name) {
  sockaddr_un addr;
  socklen_t len;
  if (!tavoUnixAddress(name, addr, len)) return -1;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc < 0 && errno == EADDRINUSE) {
    // Left by a process that died between bind and rename with our pid.
    unlink(name.c_str());
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  }
  return rc;
}

}  // namespace

mode_t tavoUmaskSet(mode_t mask) {
  pthread_mutex_lock(&gUmaskMutex);
  return umask(mask);
}

void tavoUmaskRestore(mode_t old) {
  umask(old);
  pthread_mutex_unlock(&gUmaskMutex);
}

int tavoCreatFile(const char* path, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  return close(fd);
}

int tavoPipe(int ends[2]) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  ends[0] = fd;
  ends[1] = dup;
  return 0;
}

int tavoPushConnld(int end) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(end, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return -1;
  if (type != SOCK_STREAM) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int tavoFattach(int end, const char* path) {
  struct stat st;
  if (lstat(path, &st) < 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  std::string temp = temporaryName(path);
  if (bindAt(end, temp) < 0) return -1;
  // The attached path takes the file's mode, as fattach gives it the file's
  // attributes; the rename makes the socket appear at the path in one step.
  if (chmod(temp.c_str(), st.st_mode & 07777) < 0 || listen(end, kBacklog) < 0 ||
      rename(temp.c_str(), path) < 0) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

int tavoRecvFd(int end) {
  int fd;
  do {
    fd = accept4(end, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  return fd;
}

int tavoPipeOpen(const char* path) { return tavoUnixConnect(path); }

int tavoIsastream(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return errno == EBADF ? -1 : 0;
  if (type != SOCK_STREAM) return 0;
  sockaddr_un peer;
  socklen_t peerLen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 ? 1 : 0;
}
