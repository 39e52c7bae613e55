#ifndef BASE_ACCEPT_H
#define BASE_ACCEPT_H

namespace tavo {

// For listeners of their own (TCP): the next connection on listenFd
// (close-on-exec), going on through signals, clients that gave up and a
// short exhaustion of descriptors or memory (backing off briefly, logged at
// most once a second). -1 with errno set once the socket has been shut
// down or has failed.
int acceptConnection(int listenFd);

}  // namespace tavo

#endif
