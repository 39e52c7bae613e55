#include "base/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavo {

int openRegularFile(const std::string& path, int flags, mode_t mode, std::string& why) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    why = path + ": " + (errno == ELOOP ? "a symbolic link; refusing to follow it" : strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    close(fd);
    why = path + ": not a regular file; refusing to use it";
    errno = S_ISREG(st.st_mode) ? err : EINVAL;
    return -1;
  }
  return fd;
}

bool ensurePrivateDir(const std::string& path, mode_t mode, std::string& why, mode_t refusedWrite) {
  auto fail = [&](const std::string& text) {
    why = path + ": " + text;
    return false;
  };
  struct stat st;
  // lstat: a symbolic link planted at a predictable /tmp name must not lead
  // us into someone else's directory.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(strerror(errno));
    if (mkdir(path.c_str(), mode) == 0) {
      if (chmod(path.c_str(), mode) != 0) return fail(std::string("cannot set its mode: ") + strerror(errno));
    } else if (errno != EEXIST) {
      return fail(std::string("cannot create: ") + strerror(errno));
    }
    if (lstat(path.c_str(), &st) != 0) return fail(strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != geteuid())
    return fail("owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " + std::to_string(geteuid()) +
                "); refusing to use it");
  if (st.st_mode & refusedWrite) {
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(st.st_mode & 07777));
    bool others = refusedWrite == S_IWOTH;
    return fail(std::string(others ? "writable by others (mode " : "writable by group or others (mode ") + text +
                "); refusing to use it (chmod " + (others ? "o-w)" : "go-w)"));
  }
  return true;
}

}  // namespace tavo
