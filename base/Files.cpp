/*
 * Checks what is at a path before a server relies on it: a file is opened first and judged through
 * its descriptor, a folder is judged with lstat and created when missing. The two text helpers
 * work on an open descriptor from offset 0 and leave its file position alone.
 */
#include "base/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/Group.h"

namespace tavo {

// A failed read and an empty file both give an empty string.
std::string readShortText(int fd, size_t max) {
  std::vector<char> buf(max);
  ssize_t n = pread(fd, buf.data(), buf.size(), 0);
  std::string text = n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool replaceText(int fd, const std::string& text) {
  // Cutting comes last, so "7" written over "123" reads "723" until ftruncate leaves one byte.
  // After a short write nothing is cut.
  return pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()) && ftruncate(fd, off_t(text.size())) == 0;
}

Status openRegularFile(const std::string& path, int flags, mode_t mode, int& fd) {
  // O_NONBLOCK keeps the open from waiting on a FIFO for its other end; O_NOFOLLOW covers only the
  // last part of the path.
  fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) return Status::error(ELOOP, path + ": a symbolic link; refusing to follow it");
    return Status::fromErrno(errno, path);
  }
  struct stat st;
  // Asking the descriptor, not the path, means the file checked is the file used. The error is
  // saved before close() can change errno.
  bool seen = fstat(fd, &st) == 0;
  if (!seen || !S_ISREG(st.st_mode)) {
    int err = seen ? EINVAL : errno;
    close(fd);
    fd = -1;
    return Status::error(err, path + ": not a regular file; refusing to use it");
  }
  return Status::OK();
}

Status ensureSafeFolder(const std::string& path, const FolderPolicy& policy, gid_t* onlyGroup) {
  auto refused = [&](int code, const std::string& text) { return Status::error(code, path + ": " + text); };
  struct stat st;
  // lstat: a symbolic link planted at a predictable /tmp name must not lead
  // us into someone else's directory.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::fromErrno(errno, path);
    if (mkdir(path.c_str(), policy.mode) == 0) {
      // mkdir applies the umask, so 0750 under umask 0077 would end up 0700 without this.
      if (chmod(path.c_str(), policy.mode) != 0) return Status::fromErrno(errno, path + ": cannot set its mode");
    } else if (errno != EEXIST) {
      return Status::fromErrno(errno, path + ": cannot create");
    }
    // Whoever created the folder, this call or another process in between (EEXIST), it goes
    // through the same checks as an old one.
    if (lstat(path.c_str(), &st) != 0) return Status::fromErrno(errno, path);
  }
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR, "not a directory");
  if (st.st_uid != geteuid()) {
    // Nobody but root may write to it, so what it holds is the daemon's.
    bool groupShared = policy.rootsGroupFolder && st.st_uid == 0 && (st.st_mode & S_IXGRP);
    // Its read-only group's members (tavo-ro) are let in as well: the agent
    // decides what they may do.
    bool member = groupShared && (inGroup(st.st_gid) || inGroup(readOnlyGroup(st.st_gid)));
    // With rootsGroupFolder, a non-member meets EACCES and the group's name at root's 0750 folder,
    // but the EPERM below at 0755. onlyGroup is written in this case alone.
    if (groupShared && !member && !(st.st_mode & S_IXOTH)) {
      if (onlyGroup) *onlyGroup = st.st_gid;
      return refused(EACCES, "only members of group " + groupName(st.st_gid) + " may use it");
    }
    if (!member)
      return refused(EPERM, "owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " +
                                std::to_string(geteuid()) + "); refusing to use it");
  }
  // Applies to root's shared folder as well: at 0770 the default policy refuses even a member.
  if (st.st_mode & policy.refusedWrite) {
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(st.st_mode & 07777));
    bool others = policy.refusedWrite == S_IWOTH;
    return refused(EPERM, std::string(others ? "writable by others (mode " : "writable by group or others (mode ") +
                              text + "); refusing to use it (chmod " + (others ? "o-w)" : "go-w)"));
  }
  return Status::OK();
}

}  // namespace tavo
