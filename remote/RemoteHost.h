#ifndef REMOTE_HOST_H
#define REMOTE_HOST_H

// The host side of a remote platform, served under the current runtime
// root: the agent socket and the HKB door, as a local platform has them,
// with RemoteRelay behind both.

#include <memory>
#include <string>

#include "base/Status.h"
#include "remote/RemoteConnector.h"

namespace tavo {

class AgentService;
class RemoteRelay;

class RemoteHost {
 public:
  RemoteHost(TlsContext& tls, RemoteTarget target);
  ~RemoteHost();  // stop()
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // Creates (or checks) the domains' rendezvous folders and listens on the
  // agent socket and the HKB door (AgentService.h).
  Status start();
  // Stops both, waiting for the requests in flight; removes the sockets.
  void stop();
  std::string where() const { return connector_.where(); }
  RemoteConnector& connector() { return connector_; }
  // The relay's requests, sessions and local connections in Prometheus'
  // text format; empty when stopped.
  std::string metricsText();

 private:
  RemoteConnector connector_;
  std::unique_ptr<RemoteRelay> relay_;
  std::unique_ptr<AgentService> service_;
};

}  // namespace tavo

#endif
