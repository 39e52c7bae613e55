#ifndef AGENT_DISPATCH_H
#define AGENT_DISPATCH_H

// What the agent does with a decoded request, whichever front end decoded
// it: the agent socket's connections (AgentConnection.h) and the remote
// agent's links, which share one handler and one set of session numbers.

#include <sys/types.h>

#include <string>

#include "agent/AgentHandler.h"
#include "agent/AgentSessions.h"
#include "plugin/platform/AgentOperations.h"

namespace tavo {

// Grants a session of args.domain to a caller of uid and lets the handler
// accept it: 0 with granted set, else the status for the caller (the
// number is then free again). A handler that throws has its number
// released first. why (when not null) gets a refused grant's reason.
int agentOpenSession(AgentHandler& handler, AgentSessions& sessions, const AgentRequestArgs& args, uid_t uid,
                     AgentSession& granted, std::string* why = nullptr);
// Ends a session with the handler and frees its number.
void agentEndSession(AgentHandler& handler, AgentSessions& sessions, const AgentSession& session);

// Runs request operation code on the handler, filling answer's result and
// what the operation returns (not its error text, which call holds). False
// for a code that is no request operation.
bool agentRunOperation(AgentHandler& handler, AgentOp code, AgentRequest& call, const AgentRequestArgs& a,
                       AgentReplyArgs& answer);

// What a request that changes the platform asks, for the log line that
// says who changed what ("configure SB4", "private assign SB9"); "" for
// one that changes nothing.
std::string agentChangeText(AgentOp code, const AgentRequestArgs& a);

// A request's result in words for that line: "done", or "refused (busy)"
// and the like, with the number for results the request API does not name.
std::string agentResultText(int32_t result);

// What AgentRequest::requester() names: the user name of uid, or the uid
// when it has none.
std::string agentUserName(uid_t uid);

// The operation as a person names it: "configure", "list", "private FUNC", ...
std::string agentOperationWord(AgentOp code, const AgentRequestArgs& a);

}  // namespace tavo

#endif
