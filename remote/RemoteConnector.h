#ifndef REMOTE_CONNECTOR_H
#define REMOTE_CONNECTOR_H

// How the host reaches the remote agent: a link per use (an agent session
// or a board event), connected, authenticated and past its hello. A link
// given back after its use waits, keepalives flowing, for the next one: a
// session then costs no connection and no handshake. A platform that does
// not answer is tried again a few times with growing pauses (bounded, each
// logged), so that a request made while the agent restarts still gets
// through.

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/TlsContext.h"
#include "remote/TlsLink.h"

namespace tavo {

struct RemoteTarget {
  std::string host;
  unsigned port = 0;
  std::string serverName;  // checked against the platform's certificate
  int keepaliveMs = 0;
  int handshakeMs = 0;  // TLS handshake, each try
};

// The host's links to its platform as the watchers see them.
struct RemoteConnectorCounts {
  uint64_t opened = 0;          // new links: connected, authenticated, past hello
  uint64_t reused = 0;          // uses served by an idle link
  uint64_t failed = 0;          // uses for which no link could be had
  uint64_t idle = 0;            // links waiting for their next use
  bool up = false;              // the last use had a link
  double lastSetupSeconds = 0;  // connect, TLS and hello of the newest link
};

class RemoteConnector {
 public:
  RemoteConnector(TlsContext& tls, RemoteTarget target);

  // A link with first sent on it: an idle one, or a new one with first
  // right behind its hello (saving a round trip: the platform reads it only
  // once the hello is accepted). Null with the failure logged.
  // reused tells which.
  std::unique_ptr<TlsLink> open(const AgentMessage& first, bool& reused);
  // Takes back a link whose use is over; one that has failed, or one too
  // many, is closed.
  void giveBack(std::unique_ptr<TlsLink> link);
  // Closes the idle links.
  void closeIdle();
  // "HOST:PORT", for people.
  std::string where() const;

  RemoteConnectorCounts counts();

  // What the last try to reach the platform found, for people: "" before
  // any, "platform reachable", "platform not reachable: WHY".
  std::string linkState() const;
  // Called with the new state whenever it changes, on the thread that
  // tried; set before the connector is used.
  void onLinkState(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }
  // One try to reach the platform, to learn its state now; the link, if
  // any, waits for the first use.
  void probe();

 private:
  // One try: the link, or null with why; retry says whether another try
  // may help (the platform did not answer, rather than refused us).
  // first may be null: a link for later.
  std::unique_ptr<TlsLink> tryOpen(const AgentMessage* first, std::string& why, bool& retry);

  // An idle link that takes first, or null.
  std::unique_ptr<TlsLink> takeIdle(const AgentMessage& first);

  TlsContext& tls_;
  RemoteTarget target_;
  void setLinkState(const std::string& state);

  std::mutex mu_;               // guards idle_ and counts_ but for counts_.idle
  mutable std::mutex stateMu_;  // guards state_; taken alone, the listener's lock inside it
  std::string state_;
  std::function<void(const std::string&)> listener_;
  std::vector<std::unique_ptr<TlsLink>> idle_;
  RemoteConnectorCounts counts_;
};

}  // namespace tavo

#endif
