/*
 * Accepts connections on one thread, enforces their deadlines on a second and serves each on its
 * own, all sharing the list clients_ under mu_. A newcomer passes makeRoom(), gets a deadline and
 * a thread in serve(), and moves from TLS to hello to live. Whoever drops an unfinished connection
 * only records why and shuts its socket down; its serve() then wakes, counts and logs the refusal,
 * closes the descriptor and marks the entry done. Done entries are joined when the next connection
 * arrives, or by stop().
 */
#include "remote/RemoteListener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <tavo/TavoLog.h>

#include "agent/AgentServer.h"
#include "base/Accept.h"
#include "base/Threads.h"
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

// Whether the peer has sent anything yet: a host's TLS hello comes at
// once, a flood's idle connection never says a word.
bool heardFrom(int fd) {
  // getsockopt sets len to what the kernel filled in. A kernel whose tcp_info ends before
  // tcpi_bytes_received fails the offset check, and the peer then counts as silent, as does a
  // closed descriptor.
  tcp_info info = {};
  socklen_t len = sizeof info;
  return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         len > offsetof(tcp_info, tcpi_bytes_received) && info.tcpi_bytes_received > 0;
}

}  // namespace

std::string remoteSourceOf(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "(unknown)";
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    return text;
  }
  if (addr.ss_family != AF_INET6) return "(unknown)";
  in6_addr a = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
  // The last four of the sixteen bytes hold the IPv4 address, so a client gets the same key
  // whichever socket family it arrived through.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    return text;
  }
  // Clearing the lower eight bytes leaves the 64-bit prefix, so addresses that differ only in
  // those bytes share one key.
  memset(a.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

RemoteListener::RemoteListener(TlsContext& tls, RemoteLimits limits, AgentServer& agent)
    : tls_(tls), limits_(limits), agent_(agent), refusalLog_(kRefusalLines, kRefusalWindow), shares_(limits.shares) {}

RemoteListener::~RemoteListener() { stop(); }

Status RemoteListener::start(const std::string& host, unsigned port) {
  if (acceptThread_.joinable()) return Status::error(EALREADY, "already listening");
  std::string why;
  listenFd_ = remoteListen(host, port, port_, why);
  // The address layer names the cause in its text only.
  if (listenFd_ < 0) return Status::error(EADDRNOTAVAIL, why);
  {
    // An earlier stop() leaves this true, and the watcher would return at once if it started
    // before the reset.
    TavoMutexLock lock(mu_);
    stopping_ = false;
  }
  Status started = startThread(watchThread_, [this] { watchDeadlines(); });
  if (!started.ok()) {
    close(listenFd_);
    listenFd_ = -1;
    return Status::error(started.code(), "cannot start the listener's thread");
  }
  started = startThread(acceptThread_, [this] { acceptLoop(); });
  if (!started.ok()) {
    {
      // The watcher already runs and must be ended here: with acceptThread_ not joinable, stop()
      // would return without doing anything.
      TavoMutexLock lock(mu_);
      stopping_ = true;
    }
    deadlinesChanged_.notifyAll();
    watchThread_.join();
    close(listenFd_);
    listenFd_ = -1;
    return Status::error(started.code(), "cannot start the listener's thread");
  }
  return Status::OK();
}

void RemoteListener::stop() {
  if (!acceptThread_.joinable()) return;
  {
    TavoMutexLock lock(mu_);
    stopping_ = true;
    // close() would wake neither accept() nor a poll on the descriptors.
    shutdown(listenFd_, SHUT_RDWR);
    // Each serve() still waiting on its socket wakes with an error. Entries already closed have fd
    // -1 and are passed over.
    for (auto& c : clients_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  deadlinesChanged_.notifyAll();
  // Once the accept thread is joined, nothing adds to clients_, so the swap below takes every
  // remaining entry.
  acceptThread_.join();
  watchThread_.join();
  {
    TavoMutexLock lock(mu_);
    logHeld(refusalLog_.takeHeld());
  }
  close(listenFd_);
  listenFd_ = -1;
  std::list<std::unique_ptr<Client>> clients;
  {
    TavoMutexLock lock(mu_);
    clients.swap(clients_);
  }
  // Joined without mu_, which each serve() needs for its last steps; holding it here would
  // deadlock.
  for (auto& c : clients) c->thread.join();
}

RemoteListenerCounts RemoteListener::counts() {
  TavoMutexLock lock(mu_);
  RemoteListenerCounts c;
  for (const auto& client : clients_) {
    // A connection that was cut still counts as handshaking until its thread has marked it done.
    if (client->done) continue;
    if (client->stage == kLive) {
      ++c.linksOpen;
      ++c.hosts[client->subject];
    } else {
      ++c.handshaking;
    }
  }
  c.refusedHandshake = refusedHandshake_;
  c.refusedDeadline = refusedDeadline_;
  c.refusedDisplaced = refusedDisplaced_;
  return c;
}

void RemoteListener::acceptLoop() {
  for (;;) {
    int fd = acceptConnection(listenFd_);
    if (fd < 0) {
      // Saved before the lock is taken, which may change errno. While stopping, the failure is the
      // expected effect of shutdown() and is not logged.
      int err = errno;
      TavoMutexLock lock(mu_);
      if (!stopping_) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, std::string("remote agent: ") + strerror(err));
      return;
    }
    reapDone();
    std::string source = remoteSourceOf(fd);
    // Named now: once cut, the socket has no peer to ask for.
    std::string peer = tlsPeerText(fd);
    TavoMutexLock lock(mu_);
    // stop() may have walked clients_ since this connection was accepted; added now, it would miss
    // that shutdown.
    if (stopping_) {
      close(fd);
      return;
    }
    makeRoom(source);
    remoteNoDelay(fd);
    clients_.push_back(std::make_unique<Client>());
    Client* client = clients_.back().get();
    client->fd = fd;
    client->source = source;
    client->peer = peer;
    client->deadline = Clock::now() + std::chrono::milliseconds(limits_.handshakeMs);
    // The list holds pointers, so client keeps its address as the list changes. mu_ is held
    // throughout, so on failure the last entry is still this one.
    if (!startThread(client->thread, [this, client] { serve(client); }).ok()) {
      close(fd);
      clients_.pop_back();
      continue;
    }
    // With nothing pending the watcher waits without a time limit and has to be told of the new
    // deadline.
    deadlinesChanged_.notifyAll();
  }
}

void RemoteListener::makeRoom(const std::string& source) {
  struct Held {
    unsigned count = 0;
    // clients_ is in the order they came. A connection that has said
    // something goes only after every silent one of its address.
    Client* oldest = nullptr;
    Client* oldestSilent = nullptr;
    unsigned rank = 0;
    Client* victim() const { return oldestSilent ? oldestSilent : oldest; }
  };
  std::map<std::string, Held> held;
  unsigned pending = 0, rank = 0;
  for (auto& c : clients_) {
    ++rank;
    // A connection already cut gives up its slot at once, though its thread may still be ending;
    // otherwise it could be chosen again for the next newcomer. rank also counts skipped entries,
    // which does no harm, as only its order matters.
    if (c->stage == kLive || !c->cut.empty() || c->done) continue;
    ++pending;
    Held& h = held[c->source];
    if (h.count++ == 0) {
      h.oldest = c.get();
      h.rank = rank;
    }
    if (!h.oldestSilent && !heardFrom(c->fd)) h.oldestSilent = c.get();
  }
  Held mine = held[source];
  // The share is checked first, even when the table has room. With the default of 32, a source's
  // 33rd pending connection costs it one of its own and nobody else's.
  if (mine.count >= limits_.perSource && mine.oldest) {
    cutClient(*mine.victim(), kDisplaced,
              "dropped for a newer connection from the same address, which holds its share of " +
                  std::to_string(limits_.perSource) + " handshakes");
    return;
  }
  if (pending < limits_.maxUnauthenticated) return;
  // Finds the other source holding most; on a tie, the one whose oldest pending connection came
  // first. With 64 slots held 30, 20 and 14, a newcomer from the third source displaces one of the
  // 30. If the newcomer's own source has 30 and the largest other has 30 too, it loses one of its
  // own.
  const Held* largest = nullptr;
  for (auto& [name, h] : held)
    if (name != source && h.count > 0 &&
        (!largest || h.count > largest->count || (h.count == largest->count && h.rank < largest->rank)))
      largest = &h;
  // A source never takes a slot from one that holds no more than it does.
  const Held* victim = largest && largest->count > mine.count ? largest : &mine;
  // Null only when nothing is pending, as with a limit of 0; there is then nothing to drop.
  if (victim->oldest == nullptr) return;
  cutClient(*victim->victim(), kDisplaced,
            "dropped for a newer connection while all " + std::to_string(limits_.maxUnauthenticated) +
                " handshake slots were held (" + std::to_string(victim->count) + " by its address)");
}

// Shuts down but does not close: the descriptor belongs to serve(), which reads cut under mu_ and
// reports it in place of the I/O error the shutdown causes. Callers pass over entries already cut,
// so the first reason stands.
void RemoteListener::cutClient(Client& c, Cut kind, const std::string& why) {
  c.cutKind = kind;
  c.cut = why;
  if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
  if (c.link) c.link->abort();
}

void RemoteListener::watchDeadlines() {
  const std::string limit = std::to_string(limits_.handshakeMs) + " ms";
  TavoMutexLock lock(mu_);
  while (!stopping_) {
    // next collects the earliest deadline still ahead; max means none is pending. Everything is
    // worked out anew after each wake, so a wake without cause does no harm.
    Clock::time_point now = Clock::now(), next = Clock::time_point::max();
    for (auto& c : clients_) {
      if (c->stage == kLive || !c->cut.empty() || c->done) continue;
      if (c->deadline > now)
        next = std::min(next, c->deadline);
      else if (c->stage == kTls)
        cutClient(*c, kDeadline, "no TLS handshake within " + limit);
      else
        cutClient(*c, kDeadline, "no hello within " + limit + " of connecting");
    }
    if (next == Clock::time_point::max())
      deadlinesChanged_.wait(mu_);
    else
      deadlinesChanged_.waitUntil(mu_, next);
  }
}

void RemoteListener::serve(Client* client) {
  const std::string peer = client->peer;
  std::shared_ptr<const TlsLoaded> keep;
  std::string why;
  bool authenticated = false;
  SSL* ssl = tls_.newSsl("", keep, why);
  std::unique_ptr<TlsLink> link;
  if (ssl) {
    link.reset(new TlsLink(client->fd, ssl, keep, peer));
    {
      TavoMutexLock lock(mu_);
      // If the connection was cut before this point its socket is already shut down and the
      // handshake fails by itself. From here on, cutClient() can abort the link as well.
      if (client->cut.empty()) client->link = link.get();
    }
    // Until the hello names the interval, keepalives at a third of the
    // limit; they keep the link alive but not its slot, which the deadline
    // ends whatever the host sends.
    int untilHello = std::max(REMOTE_KEEPALIVE_MIN_MS, limits_.handshakeMs / 3);
    if (link->handshake(true, limits_.handshakeMs, untilHello, why)) {
      {
        TavoMutexLock lock(mu_);
        client->stage = kHello;
      }
      authenticated = remoteHelloPlatform(*link, why);
    }
  }
  {
    TavoMutexLock lock(mu_);
    // Withdrawn before the link is destroyed at the end of this function, so that cutClient()
    // never follows a dead pointer.
    client->link = nullptr;
    // The hello may succeed just as the watcher or a newcomer cuts the connection. The cut wins,
    // since the socket is already shut down. Deciding this and setting kLive under one lock means
    // a live link can no longer be cut.
    if (!client->cut.empty()) {
      authenticated = false;
      why = client->cut;
    }
    if (authenticated) {
      client->stage = kLive;
      client->subject = link->peerSubject();
    } else {
      logRefusal(peer + ": " + why);
      if (client->cut.empty())
        ++refusedHandshake_;
      else if (client->cutKind == kDisplaced)
        ++refusedDisplaced_;
      else
        ++refusedDeadline_;
    }
  }
  if (authenticated)
    remoteServePlatform(*link, agent_.handler(), agent_.sessions(), replies_, shares_, &agent_.holders());
  // A peer that reads nothing would hold this for its bound: never under
  // the lock every other host needs.
  if (link) link->flush();
  TavoMutexLock lock(mu_);
  // Closed under the lock, so stop() never shuts down a reused number.
  if (link)
    link->close();
  else
    close(client->fd);
  client->fd = -1;
  // Written last: once mu_ is released, the accept thread may take this entry and join this
  // thread.
  client->done = true;
}

void RemoteListener::logRefusal(const std::string& line) {
  unsigned held = 0;
  // admit() also hands back how many earlier refusals went unlogged, and that count is written
  // before the new line.
  const bool admitted = refusalLog_.admit(std::chrono::steady_clock::now(), held);
  logHeld(held);
  if (admitted) TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: refused %s", line);
}

void RemoteListener::logHeld(unsigned held) {
  if (held == 0) return;
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: refused %u more connections, not logged one by one", held);
}

void RemoteListener::reapDone() {
  std::list<std::unique_ptr<Client>> done;
  {
    TavoMutexLock lock(mu_);
    done = takeFinished(clients_);
  }
  // Joined without mu_, so waiting for a thread's last steps holds up no other connection.
  joinFinished(done);
}

}  // namespace tavo
