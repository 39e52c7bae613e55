#ifndef AGENT_SERVICE_H
#define AGENT_SERVICE_H

// An agent served as a local platform has it, under the current runtime
// root: the domains' folders for the callback rendezvous paths, the agent
// socket and the HKB door. In a root shared with a group all three are the
// group's too (base/Group.h), and its read-only group's through ACL
// entries; otherwise only this user may reach them.

#include <string>

#include "agent/AgentMetrics.h"
#include "agent/AgentServer.h"
#include "agent/HkbService.h"
#include "base/Status.h"

namespace tavo {

class AgentService {
 public:
  // name starts the log lines ("simulated platform"). Requests and board
  // events are counted in front of agent and hkb, with relaxed atomics, so
  // a scrape never waits for an operation.
  AgentService(std::string name, AgentHandler& agent, HkbService::Handler hkb);
  ~AgentService();  // stop()
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // Makes (or checks) the domain folders, then listens on the agent socket
  // and the HKB door. A folder that is not safe to use is refused with
  // EPERM (logged); a failed listen has the listener's errno and "<path>:
  // <reason>". EALREADY when running.
  Status start();
  // Stops both, waiting for the requests in flight; removes the sockets.
  void stop();
  AgentServer& server() { return server_; }
  HkbService& hkb() { return hkb_; }
  // The requests, board events and connections counted.
  void writeMetrics(MetricsText& out);

 private:
  Status makeDomainFolders(gid_t group, gid_t readOnly);

  const std::string name_;
  AgentMetrics metrics_;
  AgentMeteredHandler metered_;
  AgentServer server_;
  HkbService hkb_;
  bool running_ = false;
};

}  // namespace tavo

#endif
