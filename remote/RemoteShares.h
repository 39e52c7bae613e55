#ifndef REMOTE_SHARES_H
#define REMOTE_SHARES_H

// What each host identity (the SHA-256 fingerprint of its certificate) may
// hold of the platform, so that no single host shuts out the others or
// the platform's own local users: links at once, sessions of each domain
// (the rest of a domain's numbers stay for other hosts and local users),
// and bytes of frames being received, within one budget for all hosts.

#include <stddef.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <tavo/TavoPaths.h>

#include "agent/AgentByteBudget.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class RemoteShares {
 public:
  struct Limits {
    size_t linksPerHost = 64;
    unsigned sessionsPerHost = TAVO_SESSIONS_PER_DOMAIN / 2;
    size_t bytes = size_t(256) << 20;        // all hosts together
    size_t bytesPerHost = size_t(64) << 20;  // one host
    // A granted session whose request does not come within this is ended,
    // as the agent socket ends one; its request's reply ends it anyway.
    std::chrono::milliseconds unusedSession{5000};
  };
  RemoteShares() : RemoteShares(Limits()) {}
  explicit RemoteShares(Limits limits) : limits_(limits), all_(limits.bytes) {}

  const Limits& limits() const { return limits_; }
  // A link of host; false when it holds its share. The host's byte budget
  // lives while it has a link.
  bool takeLink(const std::string& host) EXCLUDES(mu_);
  void giveLink(const std::string& host) EXCLUDES(mu_);
  AgentByteBudget& allBytes() { return all_; }
  AgentByteBudget* hostBytes(const std::string& host) EXCLUDES(mu_);
  // A session of domain for host; false when it holds its share.
  bool takeSession(const std::string& host, unsigned domain) EXCLUDES(mu_);
  void giveSession(const std::string& host, unsigned domain) EXCLUDES(mu_);

 private:
  struct Host {
    explicit Host(size_t bytes) : bytes(bytes) {}
    size_t links = 0;
    unsigned sessions[TAVO_NUM_DOMAINS] = {};
    AgentByteBudget bytes;
  };

  const Limits limits_;
  AgentByteBudget all_;
  TavoMutex mu_;
  std::map<std::string, std::unique_ptr<Host>> hosts_ GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
