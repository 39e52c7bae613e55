#include "AgentServer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentConnection.h"
#include "AgentListener.h"
#include "AgentPeer.h"
#include <tavo/TavoLog.h>
#include "TavoPassedSockets.h"
#include "TavoSocket.h"

AgentServer::AgentServer(AgentHandler& handler) : handler_(handler) {}

AgentServer::~AgentServer() { stop(); }

int AgentServer::start(const std::string& path, unsigned mode) {
  if (acceptThread_.joinable()) return EALREADY;
  int fd = tavoUnixListen(path, mode);
  if (fd < 0) {
    int err = errno;
    TAVO_LOG_FAILURE(TAVO_SERVER_LISTEN_FAILED, "AgentServer::start, file: " + path + ": " + strerror(err));
    return err;
  }
  pathId_ = tavoFileId(path);
  path_ = path;
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
    accepted_ = 0;
  }
  if (int rc = agentStartThread(acceptThread_, [this] { acceptLoop(); })) {
    close(listenFd_);
    listenFd_ = -1;
    return rc;
  }
  return 0;
}

void AgentServer::stop() {
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // close() would not wake threads blocked in accept() or read().
    tavoStopListening(listenFd_);
    for (auto& c : clients_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  acceptThread_.join();
  close(listenFd_);
  listenFd_ = -1;
  std::list<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->thread.join();
  changed_.notify_all();
  tavoUnlinkIfSame(path_, pathId_);
}

bool AgentServer::waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    if (accepted_ < acceptedAtLeast) return false;
    size_t open = 0;
    for (auto& c : clients_)
      if (!c->done) ++open;
    return open <= n;
  });
}

size_t AgentServer::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void AgentServer::acceptLoop() {
  for (;;) {
    int fd = agentAccept(listenFd_);
    if (fd < 0) {
      int err = errno;
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, std::string("AgentServer: ") + strerror(err));
      return;
    }
    std::string why;
    if (!agentPeerAdmitted(fd, "AgentServer", why)) {
      agentRefuseConnection(fd, why);
      close(fd);
      continue;
    }
    reapDone();
    std::lock_guard<std::mutex> lock(mu_);
    // A connection queued before the shutdown is still handed out.
    if (stopping_) {
      close(fd);
      return;
    }
    ++accepted_;
    changed_.notify_all();
    clients_.push_back(std::make_unique<Client>());
    Client* client = clients_.back().get();
    client->fd = fd;
    if (agentStartThread(client->thread, [this, client] { serveClient(client); }) != 0) {
      close(fd);
      clients_.pop_back();
    }
  }
}

void AgentServer::serveClient(Client* client) {
  agentServeConnection(client->fd, handler_, sessions_);
  std::lock_guard<std::mutex> lock(mu_);
  // Closed under the lock, so stop() never shuts down a reused number.
  close(client->fd);
  client->fd = -1;
  client->done = true;
  changed_.notify_all();
}

void AgentServer::reapDone() {
  std::list<std::unique_ptr<Client>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if ((*it)->done) done.splice(done.end(), clients_, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread.join();
}
