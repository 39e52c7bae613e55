#ifndef REMOTE_REPLIES_H
#define REMOTE_REPLIES_H

// The platform's memory of the request operations hosts sent, by host
// certificate, host instance and serial (RemoteProtocol.h): a request asked
// again, on any link, gets the first run's reply instead of a second run.
// Bounded in time (REMOTE_REMEMBER_MS), in entries per host certificate
// (whatever instances it names, so that no host crowds out the others') and
// in bytes;
// when full, the oldest finished entries go first. A reply too large to
// keep (a snapshot, a listing: requests that change nothing) is forgotten,
// and its request may run again.

#include <stdint.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class RemoteReplies {
 public:
  struct Limits {
    std::chrono::milliseconds keep{300000};
    size_t perHost = 256;
    size_t entries = 4096;
    size_t bytes = 16u << 20;
    size_t largestReply = 1u << 20;
  };
  RemoteReplies() : RemoteReplies(Limits()) {}
  explicit RemoteReplies(Limits limits) : limits_(limits) {}

  // Whether host's serial is remembered, running or finished; owner is the
  // certificate the host instance came with.
  bool known(const std::string& owner, const std::string& host, int64_t serial) EXCLUDES(mu_);
  // True when the request is new and the caller runs it (then finish());
  // false when it ran or runs already: reply is the first run's, waited
  // for while it runs.
  bool begin(const std::string& owner, const std::string& host, int64_t serial, AgentMessage& reply) EXCLUDES(mu_);
  void finish(const std::string& owner, const std::string& host, int64_t serial, const AgentMessage& reply)
      EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::tuple<std::string, std::string, int64_t>;  // owner, host instance, serial
  struct Entry {
    bool done = false;
    bool kept = false;         // the reply is here
    std::vector<char> packed;  // the reply
    size_t bytes = 0;
    Clock::time_point finished;
  };
  // A new entry, running; a host over its share forgets its oldest
  // finished one.
  void add(const Key& key) REQUIRES(mu_);
  // Forgets what is past its time or over the bytes or entries.
  void trim(Clock::time_point now) REQUIRES(mu_);
  void forget(std::map<Key, Entry>::iterator it) REQUIRES(mu_);

  const Limits limits_;
  TavoMutex mu_;
  TavoCondVar finished_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  std::deque<Key> order_ GUARDED_BY(mu_);                // finished entries (each once), oldest first
  std::map<std::string, size_t> hosts_ GUARDED_BY(mu_);  // entries per owner
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavo

#endif
