/*
 * Hands each published event to the subscriptions that want it, without blocking on a slow reader.
 * publish copies the event into bounded queues and signals an eventfd, which the subscriber polls
 * before calling take. The hub's mutex guards the list and each subscription's own mutex its
 * queue, locked in that order.
 */
#include "agent/AgentEvents.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <tavo/TavoLog.h>

namespace tavo {

AgentEventHub::Subscription::Subscription(int domain)
    : domain_(domain), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) TAVO_LOG_FAILURE(0, "agent events: eventfd failed: %s", strerror(errno));
}

AgentEventHub::Subscription::~Subscription() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void AgentEventHub::Subscription::push(const AgentEvent& e) {
  if (domain_ >= 0 && e.domain != domain_) return;
  {
    TavoMutexLock lock(mu_);
    // If 300 events arrive between two takes, the first 256 are kept and 44 are counted as
    // dropped.
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
    } else {
      queue_.push_back(e);
    }
  }
  uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    // The counter is full: the subscriber is woken already.
  }
}

void AgentEventHub::Subscription::take(std::vector<AgentEvent>& events, uint64_t& dropped) {
  uint64_t count;
  // The signal is cleared before the queue is emptied. An event pushed in between causes at worst
  // an empty wake; the other order could leave it queued with no signal.
  if (wakeFd_ >= 0 && read(wakeFd_, &count, sizeof count) < 0) {
    // Nothing was signalled since the last take.
  }
  TavoMutexLock lock(mu_);
  events.assign(queue_.begin(), queue_.end());
  queue_.clear();
  dropped = dropped_;
  dropped_ = 0;
}

std::shared_ptr<AgentEventHub::Subscription> AgentEventHub::subscribe(int domain, unsigned owner, size_t limit,
                                                                      bool* full) {
  if (full) *full = false;
  auto s = std::make_shared<Subscription>(domain);
  if (s->wakeFd() < 0) return nullptr;
  s->owner_ = owner;
  TavoMutexLock lock(mu_);
  if (limit > 0) {
    // Counted under the same lock as the insertion, so two simultaneous calls cannot both take the
    // last place.
    size_t held = size_t(std::count_if(subs_.begin(), subs_.end(), [&](const auto& o) { return o->owner_ == owner; }));
    if (held >= limit) {
      if (full) *full = true;
      return nullptr;
    }
  }
  subs_.push_back(s);
  return s;
}

void AgentEventHub::unsubscribe(const std::shared_ptr<Subscription>& s) {
  TavoMutexLock lock(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

void AgentEventHub::publish(const AgentEvent& e) {
  TavoMutexLock lock(mu_);
  for (auto& s : subs_) s->push(e);
}

}  // namespace tavo
