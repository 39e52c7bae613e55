#ifndef AGENT_EVENTS_H
#define AGENT_EVENTS_H

// What happens on the platform, for the agent's subscribers (rapcm
// monitor). Publishing never waits for a subscriber: each has a bounded
// queue, and what does not fit is counted as dropped and reported with the
// next event it takes.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

struct AgentEvent {
  int64_t time = 0;  // seconds since the epoch
  std::string kind;  // "receptacle", "occupant", "condition", "owner"
  int domain = -1;   // the domain it concerns (the one gaining or losing an owned board); -1 for none
  std::string board;
  std::string oldState;  // for "owner": the domain letter or "-"
  std::string newState;
  std::string user;  // who asked for it; "" when not known
};

class AgentEventHub {
 public:
  static constexpr size_t kQueueLimit = 256;

  class Subscription {
   public:
    // domain: only that domain's events; -1 for all.
    explicit Subscription(int domain);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Readable (POLLIN) when events wait; valid for the subscription's life.
    int wakeFd() const { return wakeFd_; }
    // Takes the waiting events and the count dropped since the last take.
    void take(std::vector<AgentEvent>& events, uint64_t& dropped) EXCLUDES(mu_);

   private:
    friend class AgentEventHub;
    void push(const AgentEvent& e) EXCLUDES(mu_);

    int domain_;
    unsigned owner_ = 0;
    int wakeFd_;
    // Taken in push, while the hub's own mutex is held.
    TavoMutex mu_ ACQUIRED_AFTER(AgentEventHub::mu_);
    std::deque<AgentEvent> queue_ GUARDED_BY(mu_);
    uint64_t dropped_ GUARDED_BY(mu_) = 0;
  };

  // Null when the subscription cannot be made, or (full set) when owner
  // already holds limit of them (limit 0: no limit).
  std::shared_ptr<Subscription> subscribe(int domain, unsigned owner = 0, size_t limit = 0, bool* full = nullptr)
      EXCLUDES(mu_);
  void unsubscribe(const std::shared_ptr<Subscription>& s) EXCLUDES(mu_);
  void publish(const AgentEvent& e) EXCLUDES(mu_);

 private:
  TavoMutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
