#ifndef REMOTE_ROLE_H
#define REMOTE_ROLE_H

// rapcm-agentd's part in a remote agent set-up: with --listen it also
// serves its platform to remote hosts over TLS; with --remote it serves the
// local agent socket and HKB door by relaying to a remote platform instead
// of simulating one.

#include <functional>
#include <memory>
#include <string>

#include "remote/TlsContext.h"

struct option;

namespace tavo {

class AgentServer;

struct RemoteOptions {
  std::string listen;      // ADDR[:PORT]
  std::string remote;      // HOST[:PORT]
  std::string serverName;  // --tls-server-name
  TlsFiles tls;
  int keepaliveMs = 0;
  int handshakeMs = 0;
};

// The long options of this part, for getopt_long, ending in an all-zero
// entry; their values are above RemoteOptionBase.
enum { RemoteOptionBase = 1000 };
extern const ::option kRemoteOptions[];
extern const char kRemoteUsage[];
// Takes one of those options; EINVAL for a bad value.
Status takeRemoteOption(int c, const char* value, RemoteOptions& options);

class RemoteRole {
 public:
  explicit RemoteRole(RemoteOptions options);
  ~RemoteRole();

  // EINVAL for an incomplete or contradictory set of options.
  Status check() const;
  // Whether the options ask for a remote part at all.
  bool wanted() const;
  bool relays() const { return !options_.remote.empty(); }

  // For a relay: called with the link's state ("platform reachable",
  // "platform not reachable: WHY") whenever it changes, from start on;
  // set before start.
  void onLinkState(std::function<void(const std::string&)> listener) { linkListener_ = std::move(listener); }
  // The relay's link state, "" for a listener.
  std::string linkState() const;

  // Reads the TLS files and starts the listener (serving platform, which
  // must outlive it) or the relay (platform unused).
  Status start(AgentServer* platform);
  // Reads the TLS files again for new connections; on failure the old
  // settings stay.
  Status reload();
  void stop();
  // One line for the start-up message: what this daemon serves remotely.
  std::string describe() const;
  // What the daemon's agent socket leads to, known before start: "relay to
  // HOST[:PORT]" or "simulated platform".
  std::string serves() const;
  // The relay's metrics, or the listener's links to hosts, in Prometheus'
  // text format; empty when neither runs.
  std::string metricsText();

 private:
  struct Impl;
  RemoteOptions options_;
  std::function<void(const std::string&)> linkListener_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo

#endif
