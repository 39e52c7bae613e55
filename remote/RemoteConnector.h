#ifndef REMOTE_CONNECTOR_H
#define REMOTE_CONNECTOR_H

// How the host reaches the remote agent: a link per use (an agent session
// or a board event), connected, authenticated and past its hello. A link
// given back after its use waits, keepalives flowing, for the next one: a
// session then costs no connection and no handshake. A platform that
// refuses the connection is tried again a few times with growing pauses
// (each logged), so that a request made while the agent restarts still
// gets through; all tries of one open share one deadline. The connector
// is the host instance of the link protocol: its id and the serials of
// its uses (RemoteProtocol.h).

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/platform/TavoThreadAnnotations.h"
#include "remote/TlsContext.h"
#include "remote/TlsLink.h"

namespace tavo {

struct RemoteTarget {
  std::string host;
  unsigned port = 0;
  std::string serverName;  // checked against the platform's certificate
  int keepaliveMs = 0;
  int handshakeMs = 0;  // connect, TLS and hello of a new link, all tries
};

// The host's links to its platform as the watchers see them.
struct RemoteConnectorCounts {
  uint64_t opened = 0;          // new links: connected, authenticated, past hello
  uint64_t reused = 0;          // uses served by an idle link
  uint64_t failed = 0;          // uses for which no link could be had
  uint64_t idle = 0;            // links waiting for their next use
  bool up = false;              // the last use had a link
  double lastSetupSeconds = 0;  // connect, TLS and hello of the newest link, retries included
};

class RemoteConnector {
 public:
  RemoteConnector(TlsContext& tls, RemoteTarget target);

  // A link with first sent on it: an idle one, or a new one with first
  // right behind its hello (saving a round trip: the platform reads it only
  // once the hello is accepted). Null with the failure logged.
  // reused tells which.
  // Tries end by deadline (max: the target's handshakeMs from now).
  std::unique_ptr<TlsLink> open(const TlsFrames& first, bool& reused,
                                std::chrono::steady_clock::time_point deadline = {});
  // A new link (none kept: after a fault they are suspect too), tried
  // until deadline; null with why, not logged.
  std::unique_ptr<TlsLink> reopen(const TlsFrames& first, std::chrono::steady_clock::time_point deadline,
                                  std::string& why);
  // Takes back a link whose use is over; one that has failed, or one too
  // many, is closed.
  void giveBack(std::unique_ptr<TlsLink> link);
  // Closes the idle links.
  void closeIdle();
  // "HOST:PORT", for people.
  std::string where() const;
  const std::string& instance() const { return instance_; }
  // A serial no other use of this instance has.
  int64_t nextSerial() { return ++serial_; }
  int handshakeMs() const { return target_.handshakeMs; }

  RemoteConnectorCounts counts() EXCLUDES(mu_);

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
  // may help (the platform did not answer, rather than refused us). first
  // may be empty (a link for later).
  std::unique_ptr<TlsLink> tryOpen(const TlsFrames& first, std::chrono::steady_clock::time_point deadline,
                                   std::string& why, bool& retry);

  // An idle link that takes first, or null.
  std::unique_ptr<TlsLink> takeIdle(const TlsFrames& first);

  TlsContext& tls_;
  RemoteTarget target_;
  const std::string instance_;
  std::atomic<int64_t> serial_{0};
  void setLinkState(const std::string& state) EXCLUDES(stateMu_);
  // A new link's try counted: opened or not, begun at started.
  void count(bool opened, std::chrono::steady_clock::time_point started) EXCLUDES(mu_);

  TavoMutex mu_;
  std::vector<std::unique_ptr<TlsLink>> idle_ GUARDED_BY(mu_);
  // Taken alone, the listener's lock inside it.
  mutable TavoMutex stateMu_;
  std::string state_ GUARDED_BY(stateMu_);
  std::function<void(const std::string&)> listener_;
  RemoteConnectorCounts counts_ GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
