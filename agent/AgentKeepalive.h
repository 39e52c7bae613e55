#ifndef AGENT_KEEPALIVE_H
#define AGENT_KEEPALIVE_H

// The keepalive frames of a server's connections (AgentProtocol.h): while a
// connection's handler is at work, its caller gets one every
// agentKeepaliveInterval(). One thread sends them for every connection, so
// an operation costs an entry in a list, not a thread of its own.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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

  // 0, or the error of the failed thread start (logged).
  int start();
  // Joins the thread; every Working must be gone.
  void stop();

  // Keepalives not sent because the caller's buffer was full.
  uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }

  // fd gets keepalives while this lives; nothing else may write to fd
  // meanwhile, and once the destructor returns none is being written.
  class Working {
   public:
    Working(AgentKeepalive& keepalive, int fd);
    ~Working();
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

   private:
    AgentKeepalive& keepalive_;
    std::list<Entry>::iterator entry_;
  };

 private:
  void run();
  // Sends without waiting: a caller that does not read misses keepalives
  // rather than holding up the others'. Caller holds mu_.
  void send(Entry& entry);

  std::vector<char> frame_;  // the packed keepalive frame
  std::mutex mu_;            // guards everything below; held while sending
  std::condition_variable changed_;
  bool stopping_ = false;
  std::list<Entry> entries_;
  std::thread thread_;
  std::atomic<uint64_t> missed_{0};
};

}  // namespace tavo

#endif
