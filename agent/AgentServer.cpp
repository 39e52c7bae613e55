/*
 * Ties the listener to the helpers its connections share: session numbers, byte budget, keepalive
 * and process watch. The helpers with threads start before the listener and stop after it, since a
 * connection may use them from its first moment to its last.
 */
#include "agent/AgentServer.h"

#include <errno.h>

#include "agent/AgentConnection.h"

namespace tavo {

AgentServer::AgentServer(AgentHandler& handler, const AgentLimits& limits)
    : handler_(handler),
      limits_(limits),
      budget_(limits.bufferedBytes),
      listener_(
          "AgentServer",
          [this](int fd) {
            agentServeConnection(
                fd, AgentServing{handler_, sessions_, limits_, budget_, keepalive_, processes_, &holders_});
          },
          agentRefuseConnection) {}

AgentServer::~AgentServer() { stop(); }

Status AgentServer::start(const std::string& path, unsigned mode) {
  Status s = keepalive_.start();
  if (!s.ok()) return s;
  s = processes_.start();
  if (!s.ok()) {
    keepalive_.stop();
    return s;
  }
  s = listener_.start(path, mode, limits_);
  // EALREADY means the server is already running, and its connections still need both helpers, so
  // only a real failure takes them down.
  if (!s.ok() && s.code() != EALREADY) {
    processes_.stop();
    keepalive_.stop();
  }
  return s;
}

void AgentServer::stop() {
  // Must come first: it ends the connections, and processes_ may be stopped only once no
  // connection is being watched.
  listener_.stop();
  processes_.stop();
  keepalive_.stop();
}

bool AgentServer::waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast) {
  return listener_.waitForConnections(n, timeout, acceptedAtLeast);
}

size_t AgentServer::accepted() { return listener_.accepted(); }

AgentServer::Figures AgentServer::figures() {
  Figures f;
  f.connections = listener_.counts();
  f.keepaliveMisses = keepalive_.missed();
  f.budgetUsed = budget_.used();
  f.budgetCap = limits_.bufferedBytes;
  return f;
}

}  // namespace tavo
