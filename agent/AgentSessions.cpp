#include "agent/AgentSessions.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <string>

#include <tavo/TavoLog.h>

namespace tavo {

namespace {

// The tokens are what keeps another local process out of a session's
// callbacks, so they come from the kernel's generator, never a PRNG.
bool randomTokens(uint32_t& req, uint32_t& reply) {
  uint32_t words[2];
  size_t got = 0;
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

}  // namespace

AgentSessions::AgentSessions() : taken_() {}

int AgentSessions::grant(unsigned domain, AgentSession& session) {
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
  for (uint32_t s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) {
    if (taken_[domain][s]) continue;
    taken_[domain][s] = true;
    session = AgentSession{domain, s, req, reply};
    return 0;
  }
  lock.unlock();
  TAVO_LOG_FAILURE(TAVO_AGENT_SESSIONS_EXHAUSTED, "AgentServer: " + domainText(domain));
  return TAVO_AGENT_SESSIONS_EXHAUSTED;
}

void AgentSessions::release(const AgentSession& session) {
  TavoMutexLock lock(mu_);
  if (session.domain < TAVO_NUM_DOMAINS && session.session < TAVO_SESSIONS_PER_DOMAIN)
    taken_[session.domain][session.session] = false;
}

}  // namespace tavo
