/*
 * Connects, listens and moves bytes over local stream sockets. Connecting and listening both check
 * the path with tavoUnixAddress before they create a socket, so a path that does not fit leaves
 * nothing to clean up. A service that listens can take tavoFileId of its path and hand it to
 * tavoUnlinkIfSame when it stops. The transfer loops carry on after short reads and writes.
 */
#include "plugin/platform/TavoSocket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/platform/TavoPassedSockets.h"

bool tavoUnixAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  // The length covers the family field, the path and its NUL: /run/tavo/agent has 15 characters,
  // so on Linux it is 2 + 15 + 1 = 18.
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int tavoUnixConnect(const std::string& path) { return tavoUnixConnectWithin(path, 0); }

int tavoUnixConnectWithin(const std::string& path, int seconds) {
  sockaddr_un addr;
  socklen_t len;
  if (!tavoUnixAddress(path, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (seconds > 0) {
    timeval tv = {seconds, 0};
    // The send timeout also bounds a connect that waits on a full queue, and it stays set on the
    // returned socket for later sends.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int tavoUnixListen(const std::string& path, unsigned mode, int backlog) {
  sockaddr_un addr;
  socklen_t len;
  if (!tavoUnixAddress(path, addr, len)) return -1;
  // Asked before the path is examined, so a passed socket's file is never unlinked below; mode and
  // backlog are not applied to it.
  int fd = tavoPassedListener(path);
  if (fd >= 0) return fd;
  // Only an old socket is ours to replace: a file named here by mistake
  // (or by someone else) is left alone.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    unlink(path.c_str());
  }
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The mode is set before listen, since a connect is refused until then and so none can get in
  // under the mode that bind gave the file.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 || chmod(path.c_str(), mode) < 0 ||
      listen(fd, backlog) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

TavoFileId tavoFileId(const std::string& path) {
  TavoFileId id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

void tavoUnlinkIfSame(const std::string& path, const TavoFileId& id) {
  if (tavoIsPassedPath(path)) return;
  TavoFileId now = tavoFileId(path);
  // An inode of 0 means that tavoFileId found no file.
  if (now.ino != 0 && now.dev == id.dev && now.ino == id.ino) unlink(path.c_str());
}

ssize_t tavoWriteNoSignal(int fd, const void* buf, size_t len) {
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
  if (n == -1 && errno == ENOTSOCK) n = write(fd, buf, len);
  return n;
}

int tavoWriteAll(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = tavoWriteNoSignal(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= size_t(n);
  }
  return 0;
}

int tavoRecvAll(int fd, void* buf, size_t len) { return tavoRecvAllUntil(fd, buf, len, nullptr); }

int tavoRecvAllUntil(int fd, void* buf, size_t len, const std::chrono::steady_clock::time_point* deadline) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    if (deadline) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired. The time
      // left is worked out afresh on each pass.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd pfd = {fd, POLLIN, 0};
      int rc = left.count() > 0 ? poll(&pfd, 1, int(left.count())) : 0;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
    ssize_t n = read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      if (got == 0) return 1;
      errno = ECONNRESET;
      return -1;
    }
    got += size_t(n);
  }
  return 0;
}
