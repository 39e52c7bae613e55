#ifndef AGENT_CONNECTION_H
#define AGENT_CONNECTION_H

// One client connection of the agent: a session request, then at most one
// request operation, each answered with one reply (keepalive frames go
// before it while the handler works). Returns when the client closes, a
// frame is malformed, too large for the budget or not whole within
// limits.idle, or the calling order is broken; before it
// returns, the session (if one was granted) is ended with the handler and its
// number released. The caller owns and closes fd.

#include <string>

#include "agent/AgentByteBudget.h"
#include "agent/AgentHandler.h"
#include "agent/AgentHolders.h"
#include "agent/AgentKeepalive.h"
#include "agent/AgentListener.h"
#include "agent/AgentProcessWatch.h"
#include "agent/AgentSessions.h"

namespace tavo {

// What a server lends each of its connections.
struct AgentServing {
  AgentHandler& handler;
  AgentSessions& sessions;
  const AgentLimits& limits;
  AgentByteBudget& budget;  // bytes of the requests being received
  AgentKeepalive& keepalive;
  AgentProcessWatch& processes;     // ends the session when the requester exits
  AgentHolders* holders = nullptr;  // who holds what, when the server keeps it
};

void agentServeConnection(int fd, const AgentServing& with);

// Answers a connection that will not be served, before it asks: one session
// reply with why as its error text, sent without waiting (a fresh
// connection's buffer takes it), and a status the caller reports for what
// it is: TAVO_AGENT_PROTOCOL_ERROR for a peer that may not use the agent,
// TAVO_AGENT_UNREACHABLE for one the agent has no room for now. The caller
// closes fd.
void agentRefuseConnection(int fd, bool denied, const std::string& why);

}  // namespace tavo

#endif
