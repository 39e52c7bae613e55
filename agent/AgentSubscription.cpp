/*
 * Turns an AgentEvent into message keys and back. Reading carries on past a bad key, so a partial
 * frame still fills what it can while the result is false.
 */
#include "agent/AgentSubscription.h"

namespace tavo {

namespace {

// A null text counts as present and reads as empty; on false, out is untouched.
bool getText(const AgentMessage& m, const char* key, std::string& out) {
  AgentText t;
  if (!m.getText(key, t)) return false;
  out = t.value_or("");
  return true;
}

}  // namespace

void agentPutEvent(const AgentEvent& e, AgentMessage& m) {
  m.putInt64(AGENT_KEY_TIME, e.time);
  m.putText(AGENT_KEY_EVENT, e.kind.c_str());
  m.putInt32(AGENT_KEY_DOMAIN, e.domain);
  m.putText(AGENT_KEY_BOARD, e.board.c_str());
  m.putText(AGENT_KEY_OLD, e.oldState.c_str());
  m.putText(AGENT_KEY_NEW, e.newState.c_str());
  m.putText(AGENT_KEY_USER, e.user.c_str());
}

bool agentGetEvent(const AgentMessage& m, AgentEvent& e, int64_t& dropped) {
  AgentText kind;
  // Here a null text makes the frame incomplete, unlike in getText().
  bool whole = m.getText(AGENT_KEY_EVENT, kind) && kind;
  if (kind) e.kind = *kind;
  if (whole && e.kind == "dropped") return m.getInt64(AGENT_KEY_DROPPED, dropped);
  // Seeded from e, so a missing key leaves the domain unchanged.
  int32_t domain = e.domain;
  // The read stands left of "&& whole" so that it runs even after an earlier key failed.
  whole = m.getInt64(AGENT_KEY_TIME, e.time) && whole;
  whole = m.getInt32(AGENT_KEY_DOMAIN, domain) && whole;
  e.domain = domain;
  whole = getText(m, AGENT_KEY_BOARD, e.board) && whole;
  whole = getText(m, AGENT_KEY_OLD, e.oldState) && whole;
  whole = getText(m, AGENT_KEY_NEW, e.newState) && whole;
  whole = getText(m, AGENT_KEY_USER, e.user) && whole;
  return whole;
}

}  // namespace tavo
