#ifndef BASE_ACCEPT_H
#define BASE_ACCEPT_H

#include <chrono>

namespace tavo {

// Whether accept()'s error err ends a listener: its socket was shut down or
// is none. Anything else (a signal, a client that gave up, the network, an
// exhausted machine) is waited out.
bool acceptEnds(int err);
// What exhaustion is waited out by: long enough not to spin on an exhausted
// machine, short enough that clients barely notice once it recovers.
constexpr std::chrono::milliseconds kAcceptBackOff{50};

// For listeners of their own (TCP): the next connection on listenFd
// (close-on-exec), going on through signals, clients that gave up and a
// short exhaustion of descriptors or memory (backing off briefly, logged at
// most once a second). -1 with errno set once the socket has been shut
// down or has failed.
int acceptConnection(int listenFd);

}  // namespace tavo

#endif
