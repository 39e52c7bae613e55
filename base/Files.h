#ifndef BASE_FILES_H
#define BASE_FILES_H

// The files and folders a server keeps under the runtime root. Whoever could
// plant a symlink, a FIFO or a loose folder there could make the server
// write through the link, hang on the FIFO or expose the sockets inside the
// folder, so every one is checked before it is used.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tavo {

// open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode), refusing
// anything but a regular file (errno EINVAL). The descriptor, or -1 with
// errno set and why ("<path>: <reason>").
int openRegularFile(const std::string& path, int flags, mode_t mode, std::string& why);

// Makes sure path is a directory owned by this user that group and others
// (or whom refusedWrite names) cannot write: one that is missing is created
// with exactly mode (whatever the umask); a symlink, another type, another
// owner or a writable mode is refused. False with why ("<path>: <reason>").
bool ensurePrivateDir(const std::string& path, mode_t mode, std::string& why, mode_t refusedWrite = S_IWGRP | S_IWOTH);

}  // namespace tavo

#endif
