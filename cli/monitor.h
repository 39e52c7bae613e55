#ifndef CLI_MONITOR_H
#define CLI_MONITOR_H

// rapcm monitor: the platform's changes as the agent publishes them, one
// line (or one JSON object) each, until SIGINT, SIGTERM or SIGHUP.

#include "cli/options.h"

namespace tavo {

// The signals that end a monitor, blocked before any thread starts so that
// only the monitor's signalfd sees them.
void monitorBlockSignals();

int runMonitor(const Verb& verb, const Options& opts);

}  // namespace tavo

#endif
