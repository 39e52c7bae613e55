#ifndef AGENT_LISTENER_H
#define AGENT_LISTENER_H

// What the agent server and the HKB service share about serving a listening
// socket from threads of their own.

#include <system_error>
#include <thread>
#include <utility>

#include <tavo/TavoLog.h>

// The next connection on listenFd (close-on-exec), retrying what a signal or
// a client that gave up interrupts. -1 with errno set once the socket has
// been shut down or has failed.
int agentAccept(int listenFd);

// Starts thread running fn: 0, or the error of the failed start (logged).
template <typename Fn>
int agentStartThread(std::thread& thread, Fn&& fn) {
  try {
    thread = std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    TAVO_LOG_FAILURE(PTHREAD_CREATE_FAILED, e.code().value());
    return e.code().value();
  }
  return 0;
}

#endif
