/*
 * Takes an flock on agent.lock and keeps in that file a text naming the process that holds it.
 * acquire opens and locks the file, then has update write the text; release closes the descriptor
 * to drop the lock. fd_ is the object's whole state, with -1 for not held.
 */
#include "runtime/serve_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "base/Files.h"

namespace tavo {

namespace {

int lockFile(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string ServeLock::path() { return tavoRuntimeDir() + "/agent.lock"; }

ServeLock::~ServeLock() { release(); }

Status ServeLock::acquire(const std::string& role, bool wait, const std::string& serves) {
  // flock treats a second open of the same file as a rival, so a lock this object already holds
  // must go first.
  release();
  auto failed = [](int err) { return Status::fromErrno(err, "cannot lock " + path()); };
  int fd = -1;
  Status opened = openRegularFile(path(), O_RDWR | O_CREAT, 0600, fd);
  if (!opened.ok()) return failed(opened.code());
  if (lockFile(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) < 0) {
    int err = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    // errno was saved above because close may overwrite it.
    close(fd);
    return failed(err);
  }
  fd_ = fd;
  if (!update(role, serves)) {
    int err = errno;
    release();
    return failed(err);
  }
  return Status::OK();
}

bool ServeLock::update(const std::string& role, const std::string& serves) {
  if (fd_ < 0) return false;
  std::string text = role + " " + std::to_string(getpid()) + (serves.empty() ? "" : " (" + serves + ")") + "\n";
  return replaceText(fd_, text);
}

void ServeLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // the text stays, but holder() reads it only while locked
  fd_ = -1;
}

std::string ServeLock::holder() {
  int fd = -1;
  if (!openRegularFile(path(), O_RDONLY, 0, fd).ok()) return "";
  std::string text;
  // A shared lock is granted only when nobody holds the exclusive one; the text is then stale and
  // "" is returned.
  if (lockFile(fd, LOCK_SH | LOCK_NB) < 0) {
    text = readShortText(fd, 511);               // a relay names its host and its link's state
    if (text.empty()) text = "another process";  // locked, name not yet written
  }
  close(fd);
  return text;
}

}  // namespace tavo
