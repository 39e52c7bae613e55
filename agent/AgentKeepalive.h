#ifndef AGENT_KEEPALIVE_H
#define AGENT_KEEPALIVE_H

// The keepalive frames of a server's connections (AgentProtocol.h): while a
// connection's handler is at work, its caller gets one every
// agentKeepaliveInterval(). One thread sends them for every connection, so
// an operation costs an entry in a list, not a thread of its own.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class AgentKeepalive {
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point due;
  };

 public:
  AgentKeepalive() = default;
  ~AgentKeepalive();  // stop()
  AgentKeepalive(const AgentKeepalive&) = delete;
  AgentKeepalive& operator=(const AgentKeepalive&) = delete;

  // Fails with the error of the failed thread start (logged).
  Status start() EXCLUDES(mu_);
  // Joins the thread; every Working must be gone.
  void stop() EXCLUDES(mu_);

  // Keepalives not sent because the caller's buffer was full.
  uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }

  // fd gets keepalives while this lives; nothing else may write to fd
  // meanwhile, and once the destructor returns none is being written.
  class Working {
   public:
    Working(AgentKeepalive& keepalive, int fd) EXCLUDES(keepalive.mu_);
    ~Working() EXCLUDES(keepalive_.mu_);
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

   private:
    AgentKeepalive& keepalive_;
    std::list<Entry>::iterator entry_;
  };

 private:
  void run() EXCLUDES(mu_);
  // Sends without waiting: a caller that does not read misses keepalives
  // rather than holding up the others'.
  void send(Entry& entry) REQUIRES(mu_);

  std::vector<char> frame_;  // the packed keepalive frame
  TavoMutex mu_;             // held while sending
  TavoCondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::thread thread_;
  std::atomic<uint64_t> missed_{0};
};

}  // namespace tavo

#endif
