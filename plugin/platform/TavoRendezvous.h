#ifndef TAVO_RENDEZVOUS_H
#define TAVO_RENDEZVOUS_H

// The rendezvous pipe of a callback session: the platform's STREAMS pipe
// operations (creat, pipe, I_PUSH connld, fattach, I_RECVFD, open, isastream)
// as the callback server and proxy use them, built on Linux from AF_UNIX
// stream sockets:
// - the file at the path is a plain file until the pipe is attached;
// - attaching replaces that file atomically with a listening socket that
//   takes the file's mode;
// - every opener of the attached path gets a private connection (connect),
//   which the listening end receives with I_RECVFD (accept);
// - opening a path that still holds the plain file fails (ECONNREFUSED),
//   which is the "not yet a stream" case of the proxy's retries.
// All descriptors are close-on-exec. Every call returns -1 with errno set on
// failure and never truncates a path.

#include <sys/types.h>

#include <tavo/tavo_export.h>

// "creat" of the file at path: a new empty file with exactly mode, whatever
// the process's file-creation mask (which is never changed: it is shared by
// every thread and inherited by their children). Never follows a symlink and
// never reuses an existing file (the caller unlinks first). 0 or -1.
TAVO_EXPORT int tavoCreatFile(const char* path, mode_t mode);

// "pipe": end 0 receives the connections, end 1 is attached to the path.
// Here both ends are one unbound stream socket (end 1 a duplicate of end 0),
// so closing end 1 after attaching leaves the attachment alive through end 0.
TAVO_EXPORT int tavoPipe(int ends[2]);

// "I_PUSH connld" on end 1: gives every opener a private connection. A
// listening stream socket does that by itself; its listen() needs the name
// that tavoFattach gives it, so this only checks that end is such a socket.
TAVO_EXPORT int tavoPushConnld(int end);

// "fattach" of end at path: path must hold a plain file (not a symlink). The
// socket is bound under a temporary name, given the file's mode, set
// listening and renamed over the file in one step. The temporary name lies
// where nobody else can swap in a symlink for the mode or the rename to
// follow: beside the path when only this user and root can change its
// directory, else in a private directory made beside it. A path whose
// temporary name does not fit a socket address fails with ENAMETOOLONG.
TAVO_EXPORT int tavoFattach(int end, const char* path);

// "fdetach" of path: removes the name of a socket this process attached
// there, once its session is over. A name that is no longer that socket (a
// later session's, another user's) is left alone: -1 with errno EINVAL.
TAVO_EXPORT int tavoFdetach(const char* path);

// Who holds the name path, not following a symlink: 1 with *uid set, 0 when
// there is nothing there, -1 (errno set) when it cannot be told.
TAVO_EXPORT int tavoNameHolder(const char* path, uid_t* uid);

// "ioctl I_RECVFD" on end 0: blocks until an opener arrives and returns the
// server's end of its private connection. Fails (EINVAL) once the listening
// end has been shut down, which is how another thread releases it.
TAVO_EXPORT int tavoRecvFd(int end);

// Who opened the connection fd (SO_PEERCRED, as at the open). 0 or -1.
TAVO_EXPORT int tavoPeerCred(int fd, pid_t* pid, uid_t* uid);

// The owner of the file at path, following symlinks as a connect does; -1
// (errno set) when there is none.
TAVO_EXPORT int tavoFileOwner(const char* path, uid_t* uid);

// "open(path, O_RDWR)" of an attached path: a private connection to the
// server, or -1 (ECONNREFUSED while the path holds the plain file, ENOENT
// before it exists).
TAVO_EXPORT int tavoPipeOpen(const char* path);

// The descriptor of this thread's last tavoPipeOpen (-1 for a failed one),
// for an agent that must be able to cut a connection that a proxy owns.
TAVO_EXPORT int tavoPipeLastOpened();

// "isastream": 1 when fd is a connected stream (a connection to an attached
// pipe), 0 when it is not, -1 (EBADF) for a closed descriptor.
TAVO_EXPORT int tavoIsastream(int fd);

#endif
