#ifndef TAVO_PASSED_SOCKETS_H
#define TAVO_PASSED_SOCKETS_H

// Listening sockets that a service manager opened for this process (socket
// activation). A service that listens at one of their paths is given the
// passed socket instead of binding its own, and leaves it as the manager
// made it: its file stays when the service stops, and stopping wakes the
// accepting thread with a connection instead of shutdown(), which would make
// the manager's socket refuse every later client.

#include <string>

#include <tavo/tavo_export.h>

// Registers fd, a listening socket bound at path. The registry keeps fd open
// for the life of the process.
TAVO_EXPORT void tavoPassListener(const std::string& path, int fd);

// A close-on-exec duplicate of the socket passed for path (the caller's to
// close), or -1 when none was passed.
int tavoPassedListener(const std::string& path);

// True when path is where a passed socket is bound.
bool tavoIsPassedPath(const std::string& path);

// Wakes a thread blocked in accept() on fd, which the caller has marked as
// stopping: shutdown() for a socket of our own, one connection for a passed
// one (shutdown() too when that connection cannot be made, so no stop waits
// for ever).
TAVO_EXPORT void tavoStopListening(int fd);

#endif
