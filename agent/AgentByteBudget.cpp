#include "agent/AgentByteBudget.h"

#include "plugin/platform/AgentRecvFrame.h"

namespace tavo {

namespace {

// What a body's buffer took from a budget, given back when done. The first
// piece is free, so that small frames pass whatever long ones hold.
struct Held {
  AgentByteBudget& budget;
  size_t bytes = 0;
  ~Held() { budget.give(bytes); }
  bool grow(size_t size) {
    size_t charged = size > AGENT_FIRST_PIECE ? size - AGENT_FIRST_PIECE : 0;
    if (!budget.take(charged - bytes)) return false;
    bytes = charged;
    return true;
  }
};

}  // namespace

int agentRecvWithin(int fd, AgentMessage& msg, int limitMs, AgentByteBudget& budget) {
  Held held{budget};
  return agentRecvGrowing(fd, msg, limitMs, [&held](size_t size) { return held.grow(size); });
}

}  // namespace tavo
