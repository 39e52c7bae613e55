#ifndef AGENT_SERVER_H
#define AGENT_SERVER_H

// The configuration agent's server: listens on the agent socket, serves
// every admitted client connection on a thread of its own
// (AgentConnection.h, AgentListener.h) and hands the requests to an
// AgentHandler. Session numbers are granted per domain, lowest free first,
// and held until the client's connection closes or is dropped.

#include <chrono>
#include <string>

#include <tavo/TavoPaths.h>
#include "agent/AgentByteBudget.h"
#include "agent/AgentHandler.h"
#include "agent/AgentHolders.h"
#include "agent/AgentKeepalive.h"
#include "agent/AgentListener.h"
#include "agent/AgentProcessWatch.h"
#include "agent/AgentSessions.h"

namespace tavo {

class AgentServer {
 public:
  explicit AgentServer(AgentHandler& handler, const AgentLimits& limits = AgentLimits());
  ~AgentServer();  // stop()
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Listens at path (replacing an old socket there, refusing any other
  // file) and starts accepting. EALREADY when running, or the errno of
  // the failed listen or thread start (logged).
  Status start(const std::string& path = tavoAgentSocketPath(), unsigned mode = 0660);
  // Stops accepting, cuts every client connection and joins every thread.
  // An operation still running in the handler is waited for. The socket's
  // path is removed unless another server has taken it over.
  void stop();

  // Waits until at least acceptedAtLeast connections have been accepted
  // since start and at most n are being served; false when timeout passed
  // first. A closed connection counts no more once its session has been
  // ended and released.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast = 0);
  // Client connections accepted (admitted) since start.
  size_t accepted();

  // For another front end of the same agent (the remote agent's links):
  // the handler, and the session numbers this server grants from.
  AgentHandler& handler() { return handler_; }
  AgentSessions& sessions() { return sessions_; }
  AgentHolders& holders() { return holders_; }

  // For the watchers: the connections, the keepalives missed and the
  // request bytes being received against their cap.
  struct Figures {
    AgentListenerCounts connections;
    uint64_t keepaliveMisses = 0;
    size_t budgetUsed = 0;
    size_t budgetCap = 0;
  };
  Figures figures();

 private:
  AgentHandler& handler_;
  const AgentLimits limits_;
  AgentSessions sessions_;
  AgentHolders holders_;
  AgentByteBudget budget_;
  AgentKeepalive keepalive_;
  AgentProcessWatch processes_;
  AgentListener listener_;
};

}  // namespace tavo

#endif
