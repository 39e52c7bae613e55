#include "remote/RemoteConnector.h"

#include <errno.h>
#include <unistd.h>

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

}  // namespace

RemoteConnector::RemoteConnector(TlsContext& tls, RemoteTarget target) : tls_(tls), target_(std::move(target)) {}

std::string RemoteConnector::where() const {
  bool v6 = target_.host.find(':') != std::string::npos;
  return (v6 ? "[" + target_.host + "]" : target_.host) + ":" + std::to_string(target_.port);
}

std::unique_ptr<TlsLink> RemoteConnector::tryOpen(const AgentMessage* first, std::string& why, bool& retry) {
  retry = false;
  // A platform that does not answer at all gets the same time as a silent
  // link; one that refuses (restarting) is tried again.
  int fd = remoteConnect(target_.host, target_.port, 3 * target_.keepaliveMs, why);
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
  if (!link->handshake(false, target_.handshakeMs, target_.keepaliveMs, why)) {
    retry = link->closedInHandshake();
    return nullptr;
  }
  if (!remoteHelloHost(*link, target_.keepaliveMs, first, why)) return nullptr;
  return link;
}

std::unique_ptr<TlsLink> RemoteConnector::takeIdle(const AgentMessage& first) {
  for (;;) {
    std::unique_ptr<TlsLink> link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) return nullptr;
      link = std::move(idle_.back());
      idle_.pop_back();
    }
    // One that went while it waited is dropped; the platform has ended
    // whatever it held.
    link->setIdleLimit(0);
    if (link->check() && link->send(first) == AGENT_IO_OK) return link;
  }
}

void RemoteConnector::giveBack(std::unique_ptr<TlsLink> link) {
  if (!link || !link->failure().empty()) return;
  link->setIdleLimit(kIdleLimitMs);
  std::vector<std::unique_ptr<TlsLink>> gone;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  idle.swap(idle_);
}

RemoteConnectorCounts RemoteConnector::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  RemoteConnectorCounts c = counts_;
  c.idle = idle_.size();
  return c;
}

std::unique_ptr<TlsLink> RemoteConnector::open(const AgentMessage& first, bool& reused) {
  reused = true;
  if (std::unique_ptr<TlsLink> link = takeIdle(first)) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.reused;
    counts_.up = true;
    return link;
  }
  reused = false;
  std::string why;
  bool retry = false;
  auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TlsLink> link = tryOpen(&first, why, retry);
  for (int pause : kRetryPausesMs) {
    if (link || !retry) break;
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: %s; trying again in %d ms", where(), why, pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    started = std::chrono::steady_clock::now();
    link = tryOpen(&first, why, retry);
  }
  if (!link) TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE, "remote agent " + where() + ": " + why);
  setLinkState(link ? "platform reachable" : "platform not reachable: " + why);
  std::lock_guard<std::mutex> lock(mu_);
  counts_.up = link != nullptr;
  if (link) {
    ++counts_.opened;
    counts_.lastSetupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  } else {
    ++counts_.failed;
  }
  return link;
}

std::string RemoteConnector::linkState() const {
  std::lock_guard<std::mutex> hold(stateMu_);
  return state_;
}

void RemoteConnector::setLinkState(const std::string& state) {
  // The listener runs under the lock, so two sessions' tries cannot leave
  // it told an older state last.
  std::lock_guard<std::mutex> hold(stateMu_);
  if (state == state_) return;
  state_ = state;
  if (listener_) listener_(state);
}

void RemoteConnector::probe() {
  std::string why;
  bool retry = false;
  // A whole link, past the hello, so the platform sees a host like any
  // other; it then waits for the first use.
  auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TlsLink> link = tryOpen(nullptr, why, retry);
  setLinkState(link ? "platform reachable" : "platform not reachable: " + why);
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.up = link != nullptr;
    if (link) {
      ++counts_.opened;
      counts_.lastSetupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
  giveBack(std::move(link));
}

}  // namespace tavo
