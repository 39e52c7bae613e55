/*
 * Counts the links and sessions each host holds, under one mutex. A host's entry begins with its
 * first takeLink(), so sessions and the byte budget need a link first.
 */
#include "remote/RemoteShares.h"

namespace tavo {

bool RemoteShares::takeLink(const std::string& host) {
  TavoMutexLock lock(mu_);
  std::unique_ptr<Host>& h = hosts_[host];
  if (!h) h.reset(new Host(limits_.bytesPerHost));
  // With the default of 64, the 64th link is taken and the 65th refused.
  if (h->links >= limits_.linksPerHost) return false;
  ++h->links;
  return true;
}

void RemoteShares::giveLink(const std::string& host) {
  TavoMutexLock lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;
  Host& h = *it->second;
  if (h.links > 0) --h.links;
  // Erasing an entry still in use would reset its counts and free the budget that hostBytes()
  // pointed a caller to.
  bool holds = h.links > 0 || h.bytes.used() > 0;
  for (unsigned s : h.sessions) holds = holds || s > 0;
  if (!holds) hosts_.erase(it);
}

AgentByteBudget* RemoteShares::hostBytes(const std::string& host) {
  TavoMutexLock lock(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : &it->second->bytes;
}

bool RemoteShares::takeSession(const std::string& host, unsigned domain) {
  if (domain >= TAVO_NUM_DOMAINS) return true;  // refused by the agent itself
  TavoMutexLock lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return false;
  unsigned& n = it->second->sessions[domain];
  if (n >= limits_.sessionsPerHost) return false;
  ++n;
  return true;
}

void RemoteShares::giveSession(const std::string& host, unsigned domain) {
  if (domain >= TAVO_NUM_DOMAINS) return;
  TavoMutexLock lock(mu_);
  auto it = hosts_.find(host);
  // An unmatched give stops at 0; the unsigned count would otherwise wrap and refuse every later
  // session.
  if (it != hosts_.end() && it->second->sessions[domain] > 0) --it->second->sessions[domain];
}

}  // namespace tavo
