#ifndef REMOTE_NET_H
#define REMOTE_NET_H

// TCP for the remote agent link: addresses as people write them, a connect
// with a time limit, and the platform's listening socket.

#include <chrono>
#include <string>

namespace tavo {

// The milliseconds left until deadline for a poll, 0 once it has passed;
// rounded up, as a wait that ends short of its deadline would come round
// again and again.
int remoteMsUntil(std::chrono::steady_clock::time_point deadline);

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; the port defaults to
// defaultPort. False with why for anything else.
bool remoteParseAddress(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port,
                        std::string& why);

// A connected close-on-exec TCP socket to host:port within timeoutMs, or -1
// with why and errno set (ETIMEDOUT when no answer came in time).
int remoteConnect(const std::string& host, unsigned port, int timeoutMs, std::string& why);

// What every link's socket gets: frames are written whole, and each should
// leave at once rather than wait for the peer's acknowledgement of the last.
void remoteNoDelay(int fd);

// A listening close-on-exec TCP socket on host:port (port 0: any free one),
// or -1 with why. boundPort gets the port it listens on.
int remoteListen(const std::string& host, unsigned port, unsigned& boundPort, std::string& why);

}  // namespace tavo

#endif
