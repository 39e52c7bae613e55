#ifndef SIM_SERVICE_H
#define SIM_SERVICE_H

// The simulated platform as a running service: its agent (SimAgent) on the
// agent socket and its HKB service at the HKB door, both under the runtime
// root, over the shared state in <root>/platform.state. Several processes
// may serve or change the same state; the state file keeps them in step.
// Deleting the state file (with no service running) brings back the default
// platform.

#include <memory>
#include <string>

#include "base/Status.h"

namespace tavo {

class AgentServer;
class AgentService;
class SimAgent;
class SimPlatform;

class SimService {
 public:
  // Serves the simulated platform on tavoAgentSocketPath() and
  // tavoHkbDoorPath() under the current runtime root; state in
  // <root>/platform.state.
  SimService();
  ~SimService();  // stop()
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  // Creates the root's domain_A..domain_R directories and the root itself
  // when missing (mode 0700) and refuses ones that are not private to this
  // user (EPERM; in a root shared with a group, the domain folders are the
  // group's too), and installs the default platform when there is no state
  // file. EALREADY when running; EBADMSG for a corrupt state file, which is
  // logged and kept. The message is for a person. stateDir, when not empty,
  // holds the state file instead of the root.
  Status start(const std::string& stateDir = "");
  // Stops both services, removes their sockets, joins threads; state already
  // saved per operation.
  void stop();
  // The running agent's server, for another front end of it; null when
  // stopped.
  AgentServer* agentServer();

  // The Prometheus text of the running platform: its boards, the agent's
  // requests and sessions, the connections of both services. Reads the
  // state file and the counters only, so it never waits for an operation.
  // Empty when stopped.
  std::string metricsText();

 private:
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<SimAgent> agent_;
  std::unique_ptr<AgentService> service_;
};

}  // namespace tavo

#endif
