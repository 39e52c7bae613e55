#include "agent/AgentListener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/AgentPeer.h"
#include "base/Accept.h"
#include "base/Threads.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

int openSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

const char* agentRefusalName(AgentRefusal reason) {
  static const char* const names[kRefusals] = {"peer", "total_cap", "uid_cap", "share", "no_thread", "no_descriptors"};
  return reason < kRefusals ? names[reason] : "other";
}

AgentListener::AgentListener(std::string name, Serve serve, Refuse refuse)
    : name_(std::move(name)), serve_(std::move(serve)), refuse_(std::move(refuse)) {}

AgentListener::~AgentListener() { stop(); }

Status AgentListener::start(const std::string& path, unsigned mode, const AgentLimits& limits) {
  if (acceptThread_.joinable()) return Status::error(EALREADY, name_ + ": already listening at " + path);
  int fd = tavoUnixListen(path, mode);
  if (fd < 0) {
    const std::string where = name_ + ", file: " + path;
    Status s = errno == EEXIST ? Status::error(EEXIST, where + ": exists and is not a socket")
                               : Status::fromErrno(errno, where);
    TAVO_LOG_FAILURE(TAVO_SERVER_LISTEN_FAILED, s.message());
    return s;
  }
  // The accept thread waits in poll() for a connection or the stop, so
  // accept() must not wait again: a passed socket may be shared.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
    Status s = Status::fromErrno(errno, name_ + ", file: " + path);
    TAVO_LOG_FAILURE(TAVO_SERVER_LISTEN_FAILED, s.message());
    if (wake >= 0) close(wake);
    close(fd);
    return s;
  }
  wakeFd_ = wake;
  pathId_ = tavoFileId(path);
  path_ = path;
  listenFd_ = fd;
  spareFd_ = openSpare();
  limits_ = limits;
  {
    TavoMutexLock lock(mu_);
    stopping_ = false;
    accepted_ = 0;
  }
  Status started = startThread(acceptThread_, [this] { acceptLoop(); });
  if (!started.ok()) {
    close(listenFd_);
    listenFd_ = -1;
    close(wakeFd_);
    wakeFd_ = -1;
    tavoUnlinkIfSame(path_, pathId_);
  }
  return started;
}

void AgentListener::stop() {
  if (!acceptThread_.joinable()) return;
  {
    TavoMutexLock lock(mu_);
    stopping_ = true;
    // close() would not wake threads blocked in read().
    for (auto& c : clients_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notifyAll();
  // Not under mu_, which the accept thread may be waiting for; and no
  // connection to our own socket, which a full backlog would hold up and
  // which a passed socket would keep for the next start.
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) != sizeof one)
    TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, name_ + ": cannot wake the accept thread");
  acceptThread_.join();
  close(listenFd_);
  listenFd_ = -1;
  close(wakeFd_);
  wakeFd_ = -1;
  if (spareFd_ >= 0) close(spareFd_);
  spareFd_ = -1;
  std::list<std::unique_ptr<Client>> clients;
  {
    TavoMutexLock lock(mu_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->thread.join();
  changed_.notifyAll();
  tavoUnlinkIfSame(path_, pathId_);
}

bool AgentListener::waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast) {
  TavoMutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (accepted_ < acceptedAtLeast || openNow() > n)
    if (!changed_.waitUntil(mu_, deadline)) return accepted_ >= acceptedAtLeast && openNow() <= n;
  return true;
}

size_t AgentListener::accepted() {
  TavoMutexLock lock(mu_);
  return accepted_;
}

AgentListenerCounts AgentListener::counts() {
  TavoMutexLock lock(mu_);
  AgentListenerCounts c;
  c.open = openNow();
  c.accepted = accepted_;
  for (size_t i = 0; i < kRefusals; ++i) c.refused[i] = refused_[i];
  return c;
}

void AgentListener::acceptLoop() {
  for (;;) {
    // Waited for before accept(), which takes a descriptor number for as
    // long as it blocks and would hold the one another listener's spare
    // gave up for its waiting client.
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, name_ + ": poll: " + strerror(errno));
      return;
    }
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken by another process sharing a passed socket, or gone.
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (fd >= 0 ? !admit(fd) : !acceptFailed(errno)) return;
  }
}

void AgentListener::logLimited(int msgClass, int id, const std::string& text) {
  unsigned held = 0;
  if (!logLimit_.admit(std::chrono::steady_clock::now(), held)) return;
  std::string more;
  if (held != 0) more = " (and " + std::to_string(held) + " more not logged since the last line)";
  if (id == 0)
    TAVO_LOG(msgClass, 0, "%s", name_ + ": " + text + more);
  else
    TAVO_LOG(msgClass, id, name_ + ": " + text + more);
}

bool AgentListener::acceptFailed(int err) {
  {
    TavoMutexLock lock(mu_);
    if (stopping_) return false;
  }
  if (err == EINTR || err == ECONNABORTED) return true;
  if (acceptEnds(err)) {
    TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, name_ + ": " + strerror(err));
    return false;
  }
  // Out of descriptors (or memory): the waiting clients would queue for as
  // long as it lasts. The spare descriptor lets one be taken and told.
  logLimited(TAVO_CLASS_FAILURE, TAVO_SERVER_ACCEPT_FAILED, strerror(err));
  // Lost to another thread when it was last given up: taken back once a
  // number is free.
  if (spareFd_ < 0) spareFd_ = openSpare();
  // Only a client already waiting is taken: accept() fails for want of a
  // number before it waits, so a blocking one would take, and refuse, the
  // first client to come once the flood is over, and a spare given up with
  // nobody waiting would only hand its number to the other listener.
  pollfd waiting = {listenFd_, POLLIN, 0};
  if ((err == EMFILE || err == ENFILE) && spareFd_ >= 0 && poll(&waiting, 1, 0) == 1) {
    close(spareFd_);
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      refuse_(fd, false, std::string("the server is out of file descriptors: ") + strerror(err));
      close(fd);
      TavoMutexLock lock(mu_);
      ++refused_[kRefusedNoDescriptors];
    }
    spareFd_ = openSpare();
    if (fd >= 0) return true;
  }
  TavoMutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kAcceptBackOff;
  while (!stopping_ && changed_.waitUntil(mu_, deadline)) {
  }
  return !stopping_;
}

void AgentListener::refuse(int fd, AgentRefusal reason, bool denied, const std::string& why) {
  {
    TavoMutexLock lock(mu_);
    ++refused_[reason];
  }
  logLimited(TAVO_CLASS_WARNING, 0, "connection refused: " + why);
  refuse_(fd, denied, why);
  close(fd);
}

std::string AgentListener::overCap(uid_t uid, bool member, size_t mine) const {
  const size_t cap = limits_.connections;
  if (!member)
    return ownersOpen_ < cap ? "" : "too many connections of root and the server's user (" + std::to_string(cap) + ")";
  const std::string who = "uid " + std::to_string(uid);
  if (mine >= limits_.perUid) return who + " holds " + std::to_string(mine) + " connections, the most one user may";
  const size_t others = membersOpen_ - mine;
  const size_t share = others < cap ? (cap - others) / 2 : 0;
  if (mine >= share)
    return who + " holds " + std::to_string(mine) + " connections, its share while other users hold " +
           std::to_string(others);
  return "";
}

bool AgentListener::admit(int fd) {
  ucred peer{};
  Status admitted = agentPeerAdmitted(fd, peer);
  if (!admitted.ok()) {
    refuse(fd, kRefusedPeer, true, admitted.message());
    return true;
  }
  const bool member = peer.uid != 0 && peer.uid != geteuid();
  std::string why;
  TavoMutexLock lock(mu_);
  // One accepted as the stop came is closed unserved.
  if (stopping_) {
    close(fd);
    return false;
  }
  size_t& mine = perUid_[peer.uid];
  why = overCap(peer.uid, member, mine);
  if (!why.empty()) {
    const AgentRefusal reason = !member ? kRefusedTotalCap : mine >= limits_.perUid ? kRefusedUidCap : kRefusedShare;
    if (mine == 0) perUid_.erase(peer.uid);
    lock.unlock();
    refuse(fd, reason, false, why);
    return true;
  }
  clients_.push_back(std::make_unique<Client>());
  Client* client = clients_.back().get();
  client->fd = fd;
  client->uid = peer.uid;
  client->member = member;
  if (!startThread(client->thread, [this, client] { serveClient(client); }).ok()) {
    clients_.pop_back();
    if (mine == 0) perUid_.erase(peer.uid);
    lock.unlock();
    refuse(fd, kRefusedNoThread, false, "no thread to serve it");
    return true;
  }
  ++mine;
  ++(member ? membersOpen_ : ownersOpen_);
  ++accepted_;
  changed_.notifyAll();
  lock.unlock();
  // After the new client's start: a client still on its way out is joined
  // without holding up the one that just came.
  reapDone();
  return true;
}

void AgentListener::serveClient(Client* client) {
  serve_(client->fd);
  TavoMutexLock lock(mu_);
  // Closed under the lock, so stop() never shuts down a reused number.
  close(client->fd);
  client->fd = -1;
  client->done = true;
  --(client->member ? membersOpen_ : ownersOpen_);
  auto it = perUid_.find(client->uid);
  if (it != perUid_.end() && --it->second == 0) perUid_.erase(it);
  changed_.notifyAll();
}

void AgentListener::reapDone() {
  std::list<std::unique_ptr<Client>> done;
  {
    TavoMutexLock lock(mu_);
    done = takeFinished(clients_);
  }
  joinFinished(done);
}

}  // namespace tavo
