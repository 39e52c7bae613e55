#include "TavoRendezvous.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TavoSocket.h"

namespace {

// One connection per server: a backlog of one is all a session needs.
constexpr int kBacklog = 1;

// The socket's name inside the private directory.
constexpr char kSocketName[] = "s";

// A directory that only this process's user can change: a symlink or a
// rename inside it can come from nobody else.
bool isPrivateDir(int dirFd) {
  struct stat st;
  return fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool isSocketAt(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return false;
  if (!S_ISSOCK(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return false;
  }
  return true;
}

}  // namespace

int tavoCreatFile(const char* path, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The mask took bits off at the open; the descriptor is the file we made.
  if (fchmod(fd, mode) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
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
  std::string dir = std::string(path) + ".XXXXXX";
  sockaddr_un addr;
  socklen_t len;
  if (!tavoUnixAddress(dir + "/" + kSocketName, addr, len)) return -1;
  if (mkdtemp(&dir[0]) == nullptr) return -1;
  tavoUnixAddress(dir + "/" + kSocketName, addr, len);

  // Everything after the bind goes through the directory's descriptor, so a
  // rename of the directory itself cannot redirect it.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool bound = dirFd >= 0 && isPrivateDir(dirFd) && bind(end, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // The attached path takes the file's mode, as fattach gives it the file's
  // attributes; the rename makes the socket appear at the path in one step.
  bool ok = bound && isSocketAt(dirFd, kSocketName) && fchmodat(dirFd, kSocketName, st.st_mode & 07777, 0) == 0 &&
            listen(end, kBacklog) == 0 && renameat(dirFd, kSocketName, AT_FDCWD, path) == 0;
  int saved = errno;
  if (bound && !ok) unlinkat(dirFd, kSocketName, 0);
  if (dirFd >= 0) close(dirFd);
  rmdir(dir.c_str());
  errno = saved;
  return ok ? 0 : -1;
}

int tavoRecvFd(int end) {
  int fd;
  do {
    fd = accept4(end, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  return fd;
}

int tavoPeerCred(int fd, pid_t* pid, uid_t* uid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return -1;
  *pid = cred.pid;
  *uid = cred.uid;
  return 0;
}

int tavoFileOwner(const char* path, uid_t* uid) {
  struct stat st;
  if (stat(path, &st) < 0) return -1;
  *uid = st.st_uid;
  return 0;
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
