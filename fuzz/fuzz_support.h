#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

// What every fuzz target shares: a private runtime root, silenced logging
// (failures are the expected outcome of most inputs and would only slow the
// run), and descriptor helpers that never block on a full socket.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "tests/support/TempRuntimeRoot.h"

namespace fuzz {

// The session tokens of every harness, and the words that stand for the
// callback server's registered routines in a corpus (callback_server).
constexpr uint32_t kReq = 0x5eed0001, kReply = 0x5eed0002;
constexpr uint32_t kConfirmToken = 0xc0f1c0f1, kMessageToken = 0x3e55a6e5;

inline void quietLog(const TavoLogRecord&, void*) {}

// A runtime root under /dev/shm when it exists (no disk traffic per input),
// with the domain directories, removed again at exit.
inline const std::string& runtimeRoot() {
  static const TempRuntimeRoot root("tavo-fuzz", {true, true, /*tmpfs=*/true});
  return root.path();
}

inline void setUp() {
  tavoLogSetHook(quietLog, nullptr);
  signal(SIGPIPE, SIG_IGN);
  runtimeRoot();
}

// Writes what the peer's buffer takes without blocking; the harnesses bound
// their input so that this is normally all of it.
inline void feed(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) abort();
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// A property a harness checks; a violation is a finding like a crash.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

}  // namespace fuzz

#endif
