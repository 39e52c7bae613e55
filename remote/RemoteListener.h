#ifndef REMOTE_LISTENER_H
#define REMOTE_LISTENER_H

// The platform side of the remote agent: listens on TCP, authenticates each
// host by TLS with client certificates (TlsContext), and serves each link
// on a thread of its own (PlatformBridge.h). A connection that has not
// finished its handshake and hello within the time limit is dropped, and no
// more than a few such connections are held at once, so that clients that
// never finish cannot crowd out the hosts that do.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RemoteProtocol.h"
#include "TlsContext.h"

struct RemoteLimits {
  int handshakeMs = REMOTE_HANDSHAKE_MS;
  // Every session of a host is a connection of its own: 18 domains at once
  // open 18 handshakes at once, and must all get in.
  unsigned maxUnauthenticated = 64;
};

class RemoteListener {
 public:
  RemoteListener(TlsContext& tls, RemoteLimits limits);
  ~RemoteListener();  // stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Listens on host:port (port 0: any free one) and starts accepting. 0, or
  // -1 with why.
  int start(const std::string& host, unsigned port, std::string& why);
  unsigned port() const { return port_; }
  // Stops accepting, cuts every link and every agent connection it holds,
  // joins every thread.
  void stop();

 private:
  struct Client {
    int fd = -1;
    std::atomic<int> agentFd{-1};
    bool done = false;
    std::thread thread;
  };

  void acceptLoop();
  void serve(Client* client);
  void reapDone();

  TlsContext& tls_;
  RemoteLimits limits_;
  unsigned port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::mutex mu_;  // guards what follows and each client's fd and done
  bool stopping_ = false;
  unsigned unauthenticated_ = 0;
  std::list<std::unique_ptr<Client>> clients_;
};

#endif
