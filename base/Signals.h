#ifndef BASE_SIGNALS_H
#define BASE_SIGNALS_H

// The signals that end a program serving or watching a runtime root. It
// blocks them before it starts a thread, so that every thread inherits the
// mask and they wait for the one descriptor (signalfd) that reads them.

#include <signal.h>

namespace tavo {

inline sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace tavo

#endif
