#ifndef AGENT_BYTE_BUDGET_H
#define AGENT_BYTE_BUDGET_H

// Bytes that the frames being received on many connections may hold
// together, so that clients that declare long frames and stall cannot take
// the memory they declare.

#include <stddef.h>

#include <atomic>

#include "plugin/platform/AgentProtocol.h"

namespace tavo {

class AgentByteBudget {
 public:
  explicit AgentByteBudget(size_t cap) : cap_(cap) {}
  // false (nothing taken) when n more would pass the cap.
  bool take(size_t n) {
    size_t used = used_.load();
    do {
      if (n > cap_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(size_t n) { used_ -= n; }
  size_t used() const { return used_.load(); }

 private:
  std::atomic<size_t> used_{0};
  const size_t cap_;
};

// agentRecv, with each growth of the body's buffer past its first piece
// taken from budget first (AGENT_IO_FULL when it has no room); all is given
// back before returning.
int agentRecvWithin(int fd, AgentMessage& msg, int limitMs, AgentByteBudget& budget);

}  // namespace tavo

#endif
