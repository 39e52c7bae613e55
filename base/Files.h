#ifndef BASE_FILES_H
#define BASE_FILES_H

// The files and folders a server keeps under the runtime root. Whoever could
// plant a symlink, a FIFO or a loose folder there could make the server
// write through the link, hang on the FIFO or expose the sockets inside the
// folder, so every one is checked before it is used.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/Status.h"

namespace tavo {

// open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode) into fd,
// refusing anything but a regular file (EINVAL). The message reads
// "<path>: <reason>"; fd is -1 on failure.
Status openRegularFile(const std::string& path, int flags, mode_t mode, int& fd);

// The first max bytes of fd's file without the line breaks and spaces
// that end it.
std::string readShortText(int fd, size_t max);
// Puts text in place of what fd's file holds: written over the old text
// before it is cut, so a reader never finds the file empty. False with
// errno set.
bool replaceText(int fd, const std::string& text);

// What makes a folder safe to keep sockets, rendezvous paths or state in.
struct FolderPolicy {
  // The mode of one that is missing, whatever the umask.
  mode_t mode = 0700;
  // The write bits it must not have: a folder shared with a group on
  // purpose is the group's to write, never others'.
  mode_t refusedWrite = S_IWGRP | S_IWOTH;
  // Also accept root's folder open to a group this user is in (0750
  // root:tavo): the members use the daemon there.
  bool rootsGroupFolder = false;
};

// The one check of a folder before use: a directory (not a symlink to one),
// owned by this user, not writable as policy refuses; one that is missing
// is created. The message reads "<path>: <reason>". With rootsGroupFolder,
// root's folder shared with a group this user is not in fails with EACCES
// and, when onlyGroup is given, that group in it.
Status ensureSafeFolder(const std::string& path, const FolderPolicy& policy = {}, gid_t* onlyGroup = nullptr);

}  // namespace tavo

#endif
