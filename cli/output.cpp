/*
 * Keeps the first failure of stdout in one atomic shared by the threads that write, so that the
 * end of the command can still report it or die by SIGPIPE.
 */
#include "cli/output.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

namespace tavo {

namespace {

// Messages are flushed on the callback thread, the rest on the main one.
std::atomic<int> firstError{0};

}  // namespace

bool flushOutput() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  int expected = 0;
  // Stored only while the value is still 0, so the first error stays; an errno of 0 becomes EIO
  // because 0 means no failure.
  firstError.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  return false;
}

int outputError() { return firstError.load(); }

void noteOutputClosed() {
  int expected = 0;
  firstError.compare_exchange_strong(expected, EPIPE);
}

void endByClosedPipe() {
  if (outputError() != EPIPE) return;
  // Default action first, then unblock: otherwise an ignored or blocked SIGPIPE would not end the
  // process.
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
}

std::string isoTime(int64_t seconds) {
  time_t t = time_t(seconds);
  tm utc;
  char buf[32];
  gmtime_r(&t, &utc);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace tavo
