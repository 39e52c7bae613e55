#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

// Shared by the benchmarks: a runtime root on tmpfs (as /run is on a real
// host, so that file-system journalling does not enter the figures), and
// whole-packet moves with bare poll/read/write for the raw baselines.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <tavo/TavoPaths.h>
#include "tests/support/TempRuntimeRoot.h"

namespace bench {

// One root per process with every domain directory, removed at exit.
inline const std::string& runtimeRoot() {
  static const TempRuntimeRoot root("tavo-bench", {true, true, /*tmpfs=*/true});
  return root.path();
}

// The CPUs the process may use, as they were before any pinning.
inline const cpu_set_t& processCpus() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_SET(0, &s);
    return s;
  }();
  return set;
}

// Lets the calling thread run on every CPU of processCpus() again.
inline void unpin() { pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &processCpus()); }

// Our code and its baseline run their two threads on the same two CPUs, the
// last two this process may use: left to the scheduler, where the threads
// landed moved a figure by a third from one run to the next on a virtual
// machine, and the ratios with it.
inline int cpuOf(int which) {
  static const std::pair<int, int> pair = [] {
    cpu_set_t set;
    std::pair<int, int> p(-1, -1);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &set)) {
        if (p.second < 0)
          p.second = c;
        else if (p.first < 0)
          p.first = c;
      }
    return p;
  }();
  return which == 0 ? pair.first : pair.second;
}

// Pins the calling thread to one CPU of the pair (0 or 1), or to both (-1).
// Threads it starts afterwards inherit that.
inline void pinTo(int which) {
  processCpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int w : {0, 1})
    if ((which == w || which < 0) && cpuOf(w) >= 0) CPU_SET(cpuOf(w), &set);
  if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One packet of len bytes out, the way the wire does it minus everything
// but the system calls: wait until writable, write what fits, repeat.
inline bool rawSend(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, -1) != 1) return false;
    ssize_t n = write(fd, buf + done, len - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

inline bool rawRecv(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) != 1) return false;
    ssize_t n = read(fd, buf + got, len - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace bench

#endif
