#ifndef TAVO_SOCKET_H
#define TAVO_SOCKET_H

// Local stream sockets for the platform services: the agent's socket, the
// HKB door and the rendezvous pipes. Every send avoids SIGPIPE, which would
// otherwise end the host program when a peer has gone.

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>

#include <tavo/tavo_export.h>

// Fills addr for path. False (errno ENAMETOOLONG) when the path does not fit
// sun_path with its NUL; nothing is ever truncated.
TAVO_EXPORT bool tavoUnixAddress(const std::string& path, sockaddr_un& addr, socklen_t& len);

// A connected, close-on-exec stream socket to path, or -1 with errno set.
TAVO_EXPORT int tavoUnixConnect(const std::string& path);
// As tavoUnixConnect, waiting at most seconds (0: without limit) for a
// server whose queue is full: then -1 with EAGAIN.
TAVO_EXPORT int tavoUnixConnectWithin(const std::string& path, int seconds);

// A listening, close-on-exec stream socket bound at path, replacing an old
// socket there; any other file there fails with EEXIST and is left alone.
// mode is applied to the socket file. A socket that a service manager
// passed for path is used as it is instead (TavoPassedSockets.h). -1 with
// errno set on failure.
TAVO_EXPORT int tavoUnixListen(const std::string& path, unsigned mode, int backlog = 64);

// Which file a listener bound, so that a stopping service removes its own
// socket file and not one that a newer service has put at the same path.
struct TavoFileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
TAVO_EXPORT TavoFileId tavoFileId(const std::string& path);
// Never removes the file of a socket a service manager passed.
TAVO_EXPORT void tavoUnlinkIfSame(const std::string& path, const TavoFileId& id);

// One write of at most len bytes, as write() returns it, that never raises
// SIGPIPE: send() with MSG_NOSIGNAL, write() for a descriptor that is not a
// socket.
TAVO_EXPORT ssize_t tavoWriteNoSignal(int fd, const void* buf, size_t len);

// Writes all len bytes with tavoWriteNoSignal, retrying on EINTR. 0 on
// success, -1 with errno set.
TAVO_EXPORT int tavoWriteAll(int fd, const void* buf, size_t len);

// Reads exactly len bytes, retrying on EINTR. 0 on success, -1 with errno
// set (ECONNRESET when the peer closed part-way), or 1 when the peer closed
// before the first byte (a clean end).
TAVO_EXPORT int tavoRecvAll(int fd, void* buf, size_t len);
// The same, giving up at deadline unless it is null (-1, errno ETIMEDOUT):
// a peer that trickles its bytes gets no longer than one that sends none.
TAVO_EXPORT int tavoRecvAllUntil(int fd, void* buf, size_t len, const std::chrono::steady_clock::time_point* deadline);

#endif
