#include "remote/RemoteConnector.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <tavo/TavoLog.h>

#include "remote/RemoteHello.h"
#include "remote/RemoteNet.h"

namespace tavo {

namespace {

// Pauses before the tries after the first; about 1.5 s in all.
constexpr int kRetryPausesMs[] = {100, 200, 400, 800};
// Idle links kept: each holds a connection, and two threads on each end.
constexpr size_t kMaxIdle = 18;
// How long one waits for its next use before it closes.
constexpr int kIdleLimitMs = 60000;

// Random, so that no other host (nor this one after a restart) can name
// this instance's requests.
std::string newInstance() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Unique still, if guessable: the platform keys by it and the serial.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    memcpy(bytes, &now, sizeof now);
    pid_t pid = getpid();
    memcpy(bytes + sizeof now, &pid, sizeof pid);
  }
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) text += {hex[b >> 4], hex[b & 15]};
  return text;
}

}  // namespace

RemoteConnector::RemoteConnector(TlsContext& tls, RemoteTarget target)
    : tls_(tls), target_(std::move(target)), instance_(newInstance()) {}

std::string RemoteConnector::where() const {
  bool v6 = target_.host.find(':') != std::string::npos;
  return (v6 ? "[" + target_.host + "]" : target_.host) + ":" + std::to_string(target_.port);
}

std::unique_ptr<TlsLink> RemoteConnector::tryOpen(const TlsFrames& first,
                                                  std::chrono::steady_clock::time_point deadline, std::string& why,
                                                  bool& retry) {
  retry = false;
  // At least a millisecond: a try begun at the deadline still gets its look.
  auto left = [deadline] { return std::max(1, remoteMsUntil(deadline)); };
  // A platform that does not answer at all is not tried again; one that
  // refuses (restarting) is.
  int fd = remoteConnect(target_.host, target_.port, left(), why);
  if (fd < 0) {
    retry = errno != ETIMEDOUT;
    return nullptr;
  }
  std::shared_ptr<const TlsLoaded> keep;
  SSL* ssl = tls_.newSsl(target_.serverName, keep, why);
  if (ssl == nullptr) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<TlsLink> link(new TlsLink(fd, ssl, keep, where()));
  int handshakeMs = left();
  if (!link->handshake(false, handshakeMs, target_.keepaliveMs, why)) {
    retry = link->closedInHandshake();
    return nullptr;
  }
  if (!remoteHelloHost(*link, target_.keepaliveMs, first, deadline, why)) return nullptr;
  return link;
}

std::unique_ptr<TlsLink> RemoteConnector::takeIdle(const TlsFrames& first) {
  for (;;) {
    std::unique_ptr<TlsLink> link;
    {
      TavoMutexLock lock(mu_);
      if (idle_.empty()) return nullptr;
      link = std::move(idle_.back());
      idle_.pop_back();
    }
    // One that went while it waited is dropped; the platform has ended
    // whatever it held.
    if (link->check() && link->claim() && link->send(first) == AGENT_IO_OK) return link;
  }
}

void RemoteConnector::giveBack(std::unique_ptr<TlsLink> link) {
  // One with anything of its last use unread would hand it to the next.
  if (!link || !link->quiet()) return;
  link->setIdleLimit(kIdleLimitMs);
  std::vector<std::unique_ptr<TlsLink>> gone;  // closed outside the lock
  TavoMutexLock lock(mu_);
  // Those that timed out or whose platform went meanwhile.
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->failure().empty()) {
      ++it;
    } else {
      gone.push_back(std::move(*it));
      it = idle_.erase(it);
    }
  }
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(link));
}

void RemoteConnector::closeIdle() {
  std::vector<std::unique_ptr<TlsLink>> idle;
  TavoMutexLock lock(mu_);
  idle.swap(idle_);
}

RemoteConnectorCounts RemoteConnector::counts() {
  TavoMutexLock lock(mu_);
  RemoteConnectorCounts c = counts_;
  c.idle = idle_.size();
  return c;
}

void RemoteConnector::count(bool opened, std::chrono::steady_clock::time_point started) {
  TavoMutexLock lock(mu_);
  counts_.up = opened;
  if (!opened) {
    ++counts_.failed;
    return;
  }
  ++counts_.opened;
  counts_.lastSetupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::unique_ptr<TlsLink> RemoteConnector::open(const TlsFrames& first, bool& reused,
                                               std::chrono::steady_clock::time_point deadline) {
  reused = true;
  if (std::unique_ptr<TlsLink> link = takeIdle(first)) {
    TavoMutexLock lock(mu_);
    ++counts_.reused;
    counts_.up = true;
    return link;
  }
  reused = false;
  if (deadline == std::chrono::steady_clock::time_point())
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(target_.handshakeMs);
  std::string why;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TlsLink> link = reopen(first, deadline, why);
  if (!link) TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE, "remote agent " + where() + ": " + why);
  setLinkState(link ? "platform reachable" : "platform not reachable: " + why);
  count(link != nullptr, started);
  return link;
}

std::unique_ptr<TlsLink> RemoteConnector::reopen(const TlsFrames& first, std::chrono::steady_clock::time_point deadline,
                                                 std::string& why) {
  bool retry = false;
  std::unique_ptr<TlsLink> link = tryOpen(first, deadline, why, retry);
  for (int pause : kRetryPausesMs) {
    if (link || !retry) break;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pause) >= deadline) break;
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: %s; trying again in %d ms", where(), why, pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    link = tryOpen(first, deadline, why, retry);
  }
  return link;
}

std::string RemoteConnector::linkState() const {
  TavoMutexLock hold(stateMu_);
  return state_;
}

void RemoteConnector::setLinkState(const std::string& state) {
  // The listener runs under the lock, so two sessions' tries cannot leave
  // it told an older state last.
  TavoMutexLock hold(stateMu_);
  if (state == state_) return;
  state_ = state;
  if (listener_) listener_(state);
}

void RemoteConnector::probe() {
  std::string why;
  bool retry = false;
  // A whole link, past the hello, so the platform sees a host like any
  // other; it then waits for the first use.
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TlsLink> link = tryOpen({}, started + std::chrono::milliseconds(target_.handshakeMs), why, retry);
  setLinkState(link ? "platform reachable" : "platform not reachable: " + why);
  // A platform not there yet is no failed use.
  if (link) count(true, started);
  giveBack(std::move(link));
}

}  // namespace tavo
