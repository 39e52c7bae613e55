#include "agent/AgentSessions.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include <tavo/TavoLog.h>
#include "plugin/platform/TavoRendezvous.h"

namespace tavo {

namespace {

// The tokens are what keeps another local process out of a session's
// callbacks, so they come from the kernel's generator, never a PRNG.
bool randomTokens(uint32_t& req, uint32_t& reply) {
  uint32_t words[2];
  size_t got = 0;
  // getrandom() may be interrupted or return fewer bytes than asked for, so the loop goes on until
  // all eight are filled.
  while (got < sizeof words) {
    ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  req = words[0];
  reply = words[1];
  return true;
}

std::string domainText(unsigned domain) { return std::string("domain id = ") + tavoDomainLetter(domain); }

std::string nameOf(unsigned domain, uint32_t session) {
  return std::string(TAVO_DOMAINS[domain]) + TAVO_SESSIONS[session];
}

bool isMember(uid_t uid) { return uid != 0 && uid != geteuid(); }

}  // namespace

AgentSessions::AgentSessions() : taken_(), holder_() {}

int AgentSessions::grant(unsigned domain, uid_t uid, AgentSession& session, std::string* reason) {
  if (domain >= TAVO_NUM_DOMAINS) {
    TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "AgentServer: session request for domain " + std::to_string(domain));
    return TAVO_PARAM_INVALID;
  }
  uint32_t req, reply;
  if (!randomTokens(req, reply)) {
    TAVO_LOG_FAILURE(TAVO_AGENT_SESSIONS_EXHAUSTED,
                     "AgentServer: getrandom: " + std::string(strerror(errno)) + ", " + domainText(domain));
    return TAVO_AGENT_SESSIONS_EXHAUSTED;
  }
  TavoMutexLock lock(mu_);
  unsigned free = 0, mine = 0;
  int best = -1, stale = -1;
  for (uint32_t s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) {
    if (taken_[domain][s]) {
      if (holder_[domain][s] == uid) ++mine;
      continue;
    }
    ++free;
    // The first number whose name is free or the caller's own is the one;
    // the rest are only counted.
    if (best >= 0) continue;
    uid_t holder = 0;
    int held = tavoNameHolder(nameOf(domain, s).c_str(), &holder);
    if (held == 0 || (held == 1 && holder == uid)) {
      best = int(s);
    } else if (stale < 0) {
      stale = int(s);
    }
  }
  std::string why;
  if (free == 0)
    why = "all " + std::to_string(TAVO_SESSIONS_PER_DOMAIN) + " taken";
  else if (isMember(uid) && mine >= kMemberShare)
    why = "uid " + std::to_string(uid) + " holds " + std::to_string(mine) + ", its share";
  else if (isMember(uid) && free == 1)
    why = "the last one is kept for root";
  if (!why.empty()) {
    lock.unlock();
    TAVO_LOG_FAILURE(TAVO_AGENT_SESSIONS_EXHAUSTED, "AgentServer: " + why + ", " + domainText(domain));
    if (reason) *reason = why + " in domain " + tavoDomainLetter(domain);
    return TAVO_AGENT_SESSIONS_EXHAUSTED;
  }
  uint32_t s = uint32_t(best >= 0 ? best : stale);
  if (best < 0) {
    // No session holds the number, so whatever is at its name (a killed
    // caller's socket, a planted file or link) is stale; unlink never
    // follows it.
    std::string name = nameOf(domain, s);
    if (unlink(name.c_str()) == 0)
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s", "AgentServer: removed the stale " + name + " before granting its session");
  }
  taken_[domain][s] = true;
  holder_[domain][s] = uid;
  session = AgentSession{domain, s, req, reply};
  return 0;
}

void AgentSessions::release(const AgentSession& session) {
  TavoMutexLock lock(mu_);
  if (session.domain < TAVO_NUM_DOMAINS && session.session < TAVO_SESSIONS_PER_DOMAIN)
    taken_[session.domain][session.session] = false;
}

}  // namespace tavo
