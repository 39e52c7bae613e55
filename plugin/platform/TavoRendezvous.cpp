#include "plugin/platform/TavoRendezvous.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "plugin/platform/TavoSocket.h"

namespace {

// One connection per server: a backlog of one is all a session needs.
constexpr int kBacklog = 1;

std::atomic<unsigned> gTempCounter{0};

// The sockets this process attached, by path: only these are detached, so
// that a path another process (or another user) holds now is never removed.
struct Attached {
  dev_t dev;
  ino_t ino;
};
std::mutex gAttachedMutex;
std::map<std::string, Attached, std::less<>>* gAttached;  // never freed: detaching may run at exit

// A directory whose entries nobody but this process's user and root can
// change.
bool onlyOursToChange(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

// Where a socket is bound before it is renamed onto the path: a directory
// in which nobody else can swap in a symlink for the chmod to follow or the
// rename to move. The path's own directory when it is such (a runtime root
// is its user's alone); otherwise a private one made beside the path and
// removed again when the attach is over, in which everything after the bind
// goes through the directory's descriptor, so that a rename of the directory
// itself cannot redirect it.
class BindPlace {
 public:
  BindPlace() = default;
  BindPlace(const BindPlace&) = delete;
  BindPlace& operator=(const BindPlace&) = delete;
  ~BindPlace() {
    int saved = errno;
    if (dirFd_ >= 0) close(dirFd_);
    if (!privateDir_.empty()) rmdir(privateDir_.c_str());
    errno = saved;
  }

  // False (errno set) when there is no such place or its name does not fit
  // a socket address.
  bool open(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && onlyOursToChange(st)) {
      // Unique per process and attach, so two servers never bind one name.
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".%x.%x", unsigned(getpid()), gTempCounter.fetch_add(1) + 1);
      name_ = path + suffix;
      return tavoUnixAddress(name_, addr_, len_);
    }
    std::string dir = path + ".XXXXXX";
    name_ = "s";
    if (!tavoUnixAddress(dir + "/" + name_, addr_, len_) || mkdtemp(&dir[0]) == nullptr) return false;
    privateDir_ = dir;
    tavoUnixAddress(dir + "/" + name_, addr_, len_);
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0 || fstat(dirFd_, &st) < 0) return false;
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      errno = EPERM;
      return false;
    }
    return true;
  }

  bool bind(int fd) {
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr_), len_);
    if (rc < 0 && errno == EADDRINUSE && privateDir_.empty()) {
      // Left by a process that died between bind and rename with our pid.
      unlinkat(at(), name_.c_str(), 0);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr_), len_);
    }
    return rc == 0;
  }

  // The bound socket, given mode and renamed onto path; on failure it is
  // removed again.
  bool moveTo(int fd, mode_t mode, const char* path) {
    bool ok = isSocketAt(at(), name_.c_str()) && fchmodat(at(), name_.c_str(), mode, 0) == 0 &&
              listen(fd, kBacklog) == 0 && renameat(at(), name_.c_str(), AT_FDCWD, path) == 0;
    if (!ok) {
      int saved = errno;
      unlinkat(at(), name_.c_str(), 0);
      errno = saved;
    }
    return ok;
  }

 private:
  // name_ is relative to the private directory, or the whole temporary path.
  int at() const { return dirFd_ >= 0 ? dirFd_ : AT_FDCWD; }

  int dirFd_ = -1;
  std::string name_;
  std::string privateDir_;
  sockaddr_un addr_;
  socklen_t len_ = 0;
};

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

namespace {

int attach(int end, const char* path) {
  struct stat st;
  if (lstat(path, &st) < 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  // The record's room is made first: once the socket is at the path, nothing
  // may fail that would leave it there unrecorded.
  const std::string key(path);
  {
    std::lock_guard<std::mutex> lock(gAttachedMutex);
    if (gAttached == nullptr) gAttached = new std::map<std::string, Attached, std::less<>>;
    (*gAttached)[key] = Attached{0, 0};
  }
  BindPlace place;
  // The attached path takes the file's mode, as fattach gives it the file's
  // attributes; the rename makes the socket appear at the path in one step.
  bool ok = place.open(path) && place.bind(end) && place.moveTo(end, st.st_mode & 07777, path);
  // Nobody but this user and root can replace the name in a sticky or
  // private folder, so what is there now is the socket just moved in.
  ok = ok && lstat(path, &st) == 0;
  int saved = errno;
  std::lock_guard<std::mutex> lock(gAttachedMutex);
  auto it = gAttached->find(key);
  if (ok)
    it->second = Attached{st.st_dev, st.st_ino};
  else
    gAttached->erase(it);
  errno = saved;
  return ok ? 0 : -1;
}

}  // namespace

int tavoFattach(int end, const char* path) {
  try {
    return attach(end, path);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int tavoFdetach(const char* path) {
  Attached mine;
  {
    // Looked up without a copy of the path: a destructor calls this, and
    // it must not throw.
    std::lock_guard<std::mutex> lock(gAttachedMutex);
    auto it = gAttached ? gAttached->find(path) : decltype(gAttached->end())();
    if (gAttached == nullptr || it == gAttached->end()) {
      errno = EINVAL;
      return -1;
    }
    mine = it->second;
    gAttached->erase(it);
  }
  struct stat st;
  if (lstat(path, &st) < 0) return -1;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || st.st_dev != mine.dev || st.st_ino != mine.ino) {
    errno = EINVAL;
    return -1;
  }
  return unlink(path);
}

int tavoNameHolder(const char* path, uid_t* uid) {
  struct stat st;
  if (lstat(path, &st) < 0) return errno == ENOENT ? 0 : -1;
  *uid = st.st_uid;
  return 1;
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

namespace {
thread_local int tLastOpened = -1;
}

int tavoPipeOpen(const char* path) { return tLastOpened = tavoUnixConnect(path); }

int tavoPipeLastOpened() { return tLastOpened; }

int tavoIsastream(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return errno == EBADF ? -1 : 0;
  if (type != SOCK_STREAM) return 0;
  sockaddr_un peer;
  socklen_t peerLen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 ? 1 : 0;
}
