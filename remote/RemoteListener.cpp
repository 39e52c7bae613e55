#include "remote/RemoteListener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <tavo/TavoLog.h>

#include "agent/AgentListener.h"
#include "agent/AgentServer.h"
#include "remote/PlatformBridge.h"
#include "remote/RemoteHello.h"
#include "remote/RemoteNet.h"
#include "remote/TlsLink.h"

namespace tavo {

namespace {

// Refusals logged one by one per window; a flood of bad clients must not
// fill the log.
constexpr unsigned kRefusalLines = 20;
constexpr std::chrono::seconds kRefusalWindow(10);

}  // namespace

RemoteListener::RemoteListener(TlsContext& tls, RemoteLimits limits, AgentServer& agent)
    : tls_(tls), limits_(limits), agent_(agent) {}

RemoteListener::~RemoteListener() { stop(); }

int RemoteListener::start(const std::string& host, unsigned port, std::string& why) {
  if (acceptThread_.joinable()) {
    why = "already listening";
    return -1;
  }
  listenFd_ = remoteListen(host, port, port_, why);
  if (listenFd_ < 0) return -1;
  stopping_ = false;
  if (agentStartThread(acceptThread_, [this] { acceptLoop(); }) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    why = "cannot start the listener's thread";
    return -1;
  }
  return 0;
}

void RemoteListener::stop() {
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // close() would wake neither accept() nor a poll on the descriptors.
    shutdown(listenFd_, SHUT_RDWR);
    for (auto& c : clients_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    logUnlogged();
  }
  close(listenFd_);
  listenFd_ = -1;
  std::list<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->thread.join();
}

void RemoteListener::acceptLoop() {
  for (;;) {
    int fd = agentAccept(listenFd_);
    if (fd < 0) {
      int err = errno;
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, std::string("remote agent: ") + strerror(err));
      return;
    }
    reapDone();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    if (unauthenticated_ >= limits_.maxUnauthenticated) {
      logRefusal(tlsPeerText(fd) + ": " + std::to_string(unauthenticated_) +
                 " connections are still in their handshake");
      ++refusedBusy_;
      close(fd);
      continue;
    }
    ++unauthenticated_;
    remoteNoDelay(fd);
    clients_.push_back(std::make_unique<Client>());
    Client* client = clients_.back().get();
    client->fd = fd;
    if (agentStartThread(client->thread, [this, client] { serve(client); }) != 0) {
      --unauthenticated_;
      close(fd);
      clients_.pop_back();
    }
  }
}

void RemoteListener::serve(Client* client) {
  std::string peer = tlsPeerText(client->fd);
  std::shared_ptr<const TlsLoaded> keep;
  std::string why;
  bool authenticated = false;
  SSL* ssl = tls_.newSsl("", keep, why);
  std::unique_ptr<TlsLink> link;
  if (ssl) {
    link.reset(new TlsLink(client->fd, ssl, keep, peer));
    // Until the hello names the interval, silence for the handshake's time
    // limit ends the link: a host that stops after TLS holds its slot no
    // longer than one that never started.
    int untilHello = std::max(REMOTE_KEEPALIVE_MIN_MS, limits_.handshakeMs / 3);
    authenticated = link->handshake(true, limits_.handshakeMs, untilHello, why) && remoteHelloPlatform(*link, why);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    --unauthenticated_;
    if (!authenticated) logRefusal(peer + ": " + why);
    if (authenticated)
      ++linksOpen_;
    else
      ++refusedHandshake_;
  }
  if (authenticated) remoteServePlatform(*link, agent_.handler(), agent_.sessions());
  std::lock_guard<std::mutex> lock(mu_);
  if (authenticated) --linksOpen_;
  // Closed under the lock, so stop() never shuts down a reused number.
  if (link)
    link->close();
  else
    close(client->fd);
  client->fd = -1;
  client->done = true;
}

RemoteListenerCounts RemoteListener::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  RemoteListenerCounts c;
  c.linksOpen = linksOpen_;
  c.handshaking = unauthenticated_;
  c.refusedBusy = refusedBusy_;
  c.refusedHandshake = refusedHandshake_;
  return c;
}

void RemoteListener::logRefusal(const std::string& line) {
  auto now = std::chrono::steady_clock::now();
  if (now - refusalWindow_ >= kRefusalWindow) {
    logUnlogged();
    refusalWindow_ = now;
    refusalsLogged_ = 0;
  }
  if (refusalsLogged_ >= kRefusalLines) {
    ++refusalsUnlogged_;
    return;
  }
  ++refusalsLogged_;
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: refused %s", line);
}

void RemoteListener::logUnlogged() {
  if (refusalsUnlogged_ == 0) return;
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: refused %u more connections, not logged one by one",
           refusalsUnlogged_);
  refusalsUnlogged_ = 0;
}

void RemoteListener::reapDone() { agentReapDone(mu_, clients_); }

}  // namespace tavo
