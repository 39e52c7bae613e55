#ifndef REMOTE_LISTENER_H
#define REMOTE_LISTENER_H

// The platform side of the remote agent: listens on TCP, authenticates each
// host by TLS with client certificates (TlsContext), and serves each link
// on a thread of its own with the platform's agent (PlatformBridge.h).
//
// Anyone who can reach the port can open connections, so those that have
// not finished their TLS handshake and hello share a small table: each
// source address (an IPv6 /64) holds at most a share of it, and a newcomer
// that finds it full takes the slot of the oldest connection of the source
// holding most (its own oldest when no other holds more); of an address,
// a connection that has sent nothing goes first. One deadline,
// counted from the accept, covers the TLS handshake and the hello together.
// A link past its hello is no longer in the table and is never dropped for
// a newcomer.

#include <stdint.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/LogThrottle.h"
#include "plugin/platform/TavoThreadAnnotations.h"
#include "remote/RemoteProtocol.h"
#include "remote/RemoteReplies.h"
#include "remote/RemoteShares.h"
#include "remote/TlsContext.h"

namespace tavo {

class AgentServer;
class TlsLink;

struct RemoteLimits {
  int handshakeMs = REMOTE_HANDSHAKE_MS;
  // Every session of a host is a connection of its own: 18 domains at once
  // open 18 handshakes at once from one address, and must all get in.
  unsigned maxUnauthenticated = 64;
  unsigned perSource = 32;
  // What each authenticated host may hold.
  RemoteShares::Limits shares;
};

// The address a connection's share is counted by: an IPv4 address (also
// when mapped into IPv6), or the /64 prefix of an IPv6 one, since a single
// machine commonly has a whole /64 to pick from.
std::string remoteSourceOf(int fd);

// The hosts' connections as the watchers see them.
struct RemoteListenerCounts {
  uint64_t linksOpen = 0;    // past TLS and hello, being served
  uint64_t handshaking = 0;  // in TLS or hello
  // Refused before serving: TLS or hello failed (a certificate not allowed
  // included), the deadline passed, or a newer connection took the slot.
  uint64_t refusedHandshake = 0, refusedDeadline = 0, refusedDisplaced = 0;
  std::map<std::string, uint64_t> hosts;  // live links by certificate subject
};

class RemoteListener {
 public:
  // Serves the handler and the session numbers of agent, which outlives
  // the listener's running.
  RemoteListener(TlsContext& tls, RemoteLimits limits, AgentServer& agent);
  ~RemoteListener();  // stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Listens on host:port (port 0: any free one) and starts accepting.
  Status start(const std::string& host, unsigned port) EXCLUDES(mu_);
  unsigned port() const { return port_; }
  // Stops accepting, cuts every link, joins every thread (an operation
  // still running in the handler is waited for).
  void stop() EXCLUDES(mu_);

  RemoteListenerCounts counts() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  enum Stage { kTls, kHello, kLive };
  // Why a connection was dropped before its hello, as the counts tell it.
  enum Cut { kDisplaced, kDeadline };
  // All but thread are guarded by the listener's mu_, which the analysis
  // cannot name from here.
  struct Client {
    int fd = -1;
    std::string source;
    std::string peer;  // "host:port", for log lines
    Clock::time_point deadline;
    Stage stage = kTls;
    TlsLink* link = nullptr;  // while serve() may be waiting on it
    std::string cut;          // why it was dropped before its hello
    Cut cutKind = kDeadline;  // and which kind of drop, once cut
    std::string subject;      // the host's certificate, once live
    bool done = false;
    std::thread thread;
  };

  // Under mu_: a refusal's log line, or only its count when a flood of
  // them has already filled the current window.
  void logRefusal(const std::string& line) REQUIRES(mu_);
  // The count of the refusals not logged one by one, when there are any.
  void logHeld(unsigned held) REQUIRES(mu_);

  void acceptLoop() EXCLUDES(mu_);
  // Under mu_: frees a slot for a newcomer from source when the table or
  // the source's share is full.
  void makeRoom(const std::string& source) REQUIRES(mu_);
  // Under mu_: drops c before its hello; serve() logs why.
  void cutClient(Client& c, Cut kind, const std::string& why) REQUIRES(mu_);
  // Ends the connections whose handshake and hello outlast the limit.
  void watchDeadlines() EXCLUDES(mu_);
  void serve(Client* client) EXCLUDES(mu_);
  void reapDone() EXCLUDES(mu_);

  TlsContext& tls_;
  RemoteLimits limits_;
  AgentServer& agent_;
  unsigned port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_, watchThread_;
  // Taken alone but for a link's own locks inside it (a link is aborted or
  // closed under it, so that its descriptor is never shut down reused).
  TavoMutex mu_;
  TavoCondVar deadlinesChanged_;
  bool stopping_ GUARDED_BY(mu_) = false;
  LogThrottle refusalLog_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Client>> clients_ GUARDED_BY(mu_);
  RemoteReplies replies_;  // shared by every link: a host may ask again on another
  RemoteShares shares_;
  uint64_t refusedHandshake_ GUARDED_BY(mu_) = 0;
  uint64_t refusedDeadline_ GUARDED_BY(mu_) = 0;
  uint64_t refusedDisplaced_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavo

#endif
