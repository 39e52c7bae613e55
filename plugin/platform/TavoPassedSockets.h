#ifndef TAVO_PASSED_SOCKETS_H
#define TAVO_PASSED_SOCKETS_H

// Listening sockets that a service manager opened for this process (socket
// activation). A service that listens at one of their paths is given the
// passed socket instead of binding its own, and leaves it as the manager
// made it: its file stays when the service stops, and nothing shuts it
// down or connects to it to end an accept.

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

#endif
