#include "agent/AgentKeepalive.h"

#include <errno.h>
#include <sys/socket.h>

#include <tavo/TavoLog.h>
#include "base/Threads.h"
#include "plugin/platform/AgentProtocol.h"

namespace tavo {

namespace {

std::chrono::steady_clock::duration interval() { return std::chrono::milliseconds(agentKeepaliveInterval()); }

}  // namespace

AgentKeepalive::~AgentKeepalive() { stop(); }

Status AgentKeepalive::start() {
  if (thread_.joinable()) return Status::OK();
  if (frame_.empty() && !agentPackFrame(agentKeepaliveMessage(), frame_)) {
    TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "AgentServer: keepalive frame");
    return Status::error(ENOMEM, "AgentServer: cannot pack the keepalive frame");
  }
  {
    TavoMutexLock lock(mu_);
    stopping_ = false;
  }
  return startThread(thread_, [this] { run(); });
}

void AgentKeepalive::stop() {
  if (!thread_.joinable()) return;
  {
    TavoMutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  thread_.join();
}

AgentKeepalive::Working::Working(AgentKeepalive& keepalive, int fd) : keepalive_(keepalive) {
  TavoMutexLock lock(keepalive_.mu_);
  // The sender wakes at least once an interval while there are entries, so
  // only an empty list's sleep needs cutting short.
  if (keepalive_.entries_.empty()) keepalive_.changed_.notifyAll();
  entry_ =
      keepalive_.entries_.insert(keepalive_.entries_.end(), Entry{fd, std::chrono::steady_clock::now() + interval()});
}

AgentKeepalive::Working::~Working() {
  TavoMutexLock lock(keepalive_.mu_);
  keepalive_.entries_.erase(entry_);
}

void AgentKeepalive::run() {
  TavoMutexLock lock(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + interval();
    for (Entry& e : entries_) {
      if (e.due <= now) {
        send(e);
        e.due = now + interval();
      }
      next = std::min(next, e.due);
    }
    if (entries_.empty())
      changed_.wait(mu_);
    else
      changed_.waitUntil(mu_, next);
  }
}

void AgentKeepalive::send(Entry& entry) {
  ssize_t n;
  do n = ::send(entry.fd, frame_.data(), frame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  // A full buffer or a caller that has gone: the connection's own thread
  // finds out when it answers.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) missed_.fetch_add(1, std::memory_order_relaxed);
  if (n < 0 || size_t(n) == frame_.size()) return;
  // Part of a frame would garble the reply behind it: the caller, which has
  // stopped reading, is cut off.
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "AgentServer: a caller stopped reading its keepalives; connection cut");
  shutdown(entry.fd, SHUT_RDWR);
}

}  // namespace tavo
