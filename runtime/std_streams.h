#ifndef RUNTIME_STD_STREAMS_H
#define RUNTIME_STD_STREAMS_H

namespace tavo {

// Called first thing in main. A program started with descriptor 0, 1 or 2
// closed would hand that number to its next socket, and what it prints
// would go into the socket. Each closed one is opened on /dev/null for
// reading only: the number is taken, and a write to it still fails (EBADF)
// as one to a closed descriptor does, so the program reports it.
void guardStandardStreams();

}  // namespace tavo

#endif
