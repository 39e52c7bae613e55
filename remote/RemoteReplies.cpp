#include "remote/RemoteReplies.h"

#include <algorithm>

namespace tavo {

bool RemoteReplies::known(const std::string& owner, const std::string& host, int64_t serial) {
  TavoMutexLock lock(mu_);
  trim(Clock::now());
  return entries_.count(Key(owner, host, serial)) != 0;
}

bool RemoteReplies::begin(const std::string& owner, const std::string& host, int64_t serial, AgentMessage& reply) {
  TavoMutexLock lock(mu_);
  trim(Clock::now());
  Key key(owner, host, serial);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    add(key);
    return true;
  }
  // The first run ends when its operation returns, whatever became of its
  // link; until then the repeat waits, as its caller would have.
  while ((it = entries_.find(key)) != entries_.end() && !it->second.done) finished_.wait(mu_);
  if (it == entries_.end() || !it->second.kept) {
    // Forgotten meanwhile (too large to keep, or crowded out): such a
    // request runs again, as it would have without the memory.
    if (it == entries_.end()) {
      add(key);
    } else {
      it->second = Entry();
      order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    }
    return true;
  }
  reply = AgentMessage();
  reply.unpack(it->second.packed.data(), it->second.packed.size());
  return false;
}

void RemoteReplies::finish(const std::string& owner, const std::string& host, int64_t serial,
                           const AgentMessage& reply) {
  std::vector<char> packed;
  bool fits = reply.pack(packed) && packed.size() <= limits_.largestReply;
  {
    TavoMutexLock lock(mu_);
    auto it = entries_.find(Key(owner, host, serial));
    if (it != entries_.end()) {
      Entry& e = it->second;
      e.done = true;
      e.kept = fits;
      e.finished = Clock::now();
      if (fits) {
        e.bytes = packed.size();
        e.packed = std::move(packed);
        bytes_ += e.bytes;
      }
      order_.push_back(it->first);
      trim(e.finished);
    }
  }
  finished_.notifyAll();
}

void RemoteReplies::forget(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  auto host = hosts_.find(std::get<0>(it->first));
  if (host != hosts_.end() && --host->second == 0) hosts_.erase(host);
  entries_.erase(it);
}

void RemoteReplies::add(const Key& key) {
  entries_.emplace(key, Entry());
  if (++hosts_[std::get<0>(key)] <= limits_.perHost) return;
  // Over its share: the host's oldest finished entry goes.
  for (auto k = order_.begin(); k != order_.end(); ++k) {
    if (std::get<0>(*k) != std::get<0>(key)) continue;
    forget(entries_.find(*k));
    order_.erase(k);
    return;
  }
}

void RemoteReplies::trim(Clock::time_point now) {
  // Oldest first, past their time or over the bytes or entries; order_ is
  // oldest first, so the first that stays ends the look.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it == entries_.end()) {
      order_.pop_front();
      continue;
    }
    bool old = now - it->second.finished >= limits_.keep;
    bool crowded = bytes_ > limits_.bytes || entries_.size() > limits_.entries;
    if (!old && !crowded) return;
    forget(it);
    order_.pop_front();
  }
}

}  // namespace tavo
