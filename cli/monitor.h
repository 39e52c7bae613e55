#ifndef CLI_MONITOR_H
#define CLI_MONITOR_H

// rapcm monitor: the platform's changes as the agent publishes them, one
// line (or one JSON object) each, until SIGINT, SIGTERM or SIGHUP.

#include <stdint.h>

#include <string>

#include "cli/options.h"
#include "plugin/platform/AgentProtocol.h"

namespace tavo {

// A subscription on the agent socket to domain's events (every domain's at
// -1): fd once subscribed, else -1 with why, and the agent's result when it
// answered (-1 when it did not).
struct AgentSubscribed {
  int fd = -1;
  int32_t result = -1;
  std::string why;
};
AgentSubscribed agentSubscribe(int domain);

// The next frame on a subscription whose socket is readable: a frame that
// has begun arrives whole within the agent's keepalive bound.
int agentRecvEvent(int fd, AgentMessage& event);

// The signals that end a monitor, blocked before any thread starts so that
// only the monitor's signalfd sees them.
void monitorBlockSignals();

int runMonitor(const Verb& verb, const Options& opts);

}  // namespace tavo

#endif
