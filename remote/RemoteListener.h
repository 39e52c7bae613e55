#ifndef REMOTE_LISTENER_H
#define REMOTE_LISTENER_H

// The platform side of the remote agent: listens on TCP, authenticates each
// host by TLS with client certificates (TlsContext), and serves each link
// on a thread of its own with the platform's agent (PlatformBridge.h). A connection that has not
// finished its handshake and hello within the time limit is dropped, and no
// more than a few such connections are held at once, so that clients that
// never finish cannot crowd out the hosts that do.

#include <stdint.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote/RemoteProtocol.h"
#include "remote/TlsContext.h"

namespace tavo {

class AgentServer;

struct RemoteLimits {
  int handshakeMs = REMOTE_HANDSHAKE_MS;
  // Every session of a host is a connection of its own: 18 domains at once
  // open 18 handshakes at once, and must all get in.
  unsigned maxUnauthenticated = 64;
};

// The hosts' links as the watchers see them.
struct RemoteListenerCounts {
  uint64_t linksOpen = 0;         // authenticated and being served
  uint64_t handshaking = 0;       // in TLS or hello
  uint64_t refusedBusy = 0;       // too many in their handshake
  uint64_t refusedHandshake = 0;  // TLS or hello failed, the certificate included
};

class RemoteListener {
 public:
  // Serves the handler and the session numbers of agent, which outlives
  // the listener's running.
  RemoteListener(TlsContext& tls, RemoteLimits limits, AgentServer& agent);
  ~RemoteListener();  // stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Listens on host:port (port 0: any free one) and starts accepting. 0, or
  // -1 with why.
  int start(const std::string& host, unsigned port, std::string& why);
  unsigned port() const { return port_; }
  // Stops accepting, cuts every link, joins every thread (an operation
  // still running in the handler is waited for).
  void stop();

  RemoteListenerCounts counts();

 private:
  struct Client {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  // Under mu_: a refusal's log line, or only its count when a flood of
  // them has already filled the current window.
  void logRefusal(const std::string& line);
  void logUnlogged();

  void acceptLoop();
  void serve(Client* client);
  void reapDone();

  TlsContext& tls_;
  RemoteLimits limits_;
  AgentServer& agent_;
  unsigned port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::mutex mu_;  // guards what follows and each client's fd and done
  bool stopping_ = false;
  unsigned unauthenticated_ = 0;
  uint64_t linksOpen_ = 0, refusedBusy_ = 0, refusedHandshake_ = 0;
  std::chrono::steady_clock::time_point refusalWindow_;
  unsigned refusalsLogged_ = 0, refusalsUnlogged_ = 0;
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace tavo

#endif
