/*
 * Joins the session numbers and the handler behind one set of calls. A session is opened by
 * granting a number and then asking the handler, requests are run by matching the operation code
 * to a handler method, and ending undoes the opening in reverse. The remaining functions put
 * operations, results and users into words for log lines and replies.
 */
#include "agent/AgentDispatch.h"

#include <pwd.h>

namespace tavo {

int agentOpenSession(AgentHandler& handler, AgentSessions& sessions, const AgentRequestArgs& args, uid_t uid,
                     AgentSession& granted, std::string* why) {
  int rc = sessions.grant(args.domain, uid, granted, why);
  if (rc != 0) return rc;
  try {
    // The number is granted first because the handler is given the session. If the handler throws
    // or refuses, the number is released here and sessionEnded is not called, so a handler must
    // drop what it had set up itself.
    rc = handler.sessionRequest(granted, args.locale.value_or(""));
  } catch (...) {
    sessions.release(granted);
    throw;
  }
  if (rc != 0) sessions.release(granted);
  return rc;
}

void agentEndSession(AgentHandler& handler, AgentSessions& sessions, const AgentSession& session) {
  // The handler finishes before the number is released; otherwise the number could be granted
  // again while the handler still holds state for the old session.
  handler.sessionEnded(session);
  sessions.release(session);
}

bool agentRunOperation(AgentHandler& handler, AgentOp code, AgentRequest& call, const AgentRequestArgs& a,
                       AgentReplyArgs& answer) {
  // Each case stores the handler's status; list_ext and ri_init also fill a part of answer. A new
  // operation needs a case here, or its callers are told that it is unknown.
  switch (code) {
    case AGENT_OP_CHANGE_STATE:
      answer.result = handler.change_state(call, a.cmd, a.apIds, a.options, a.flags, long(a.lval), a.ival);
      return true;
    case AGENT_OP_PRIVATE_FUNC:
      answer.result = handler.private_func(call, a.function, a.apIds, a.options, a.flags);
      return true;
    case AGENT_OP_TEST:
      answer.result = handler.test(call, a.apIds, a.options, a.flags);
      return true;
    case AGENT_OP_LIST_EXT:
      answer.result = handler.list_ext(call, a.apIds, a.options, a.listopts, a.flags, answer.list);
      return true;
    case AGENT_OP_HELP:
      answer.result = handler.help(call, a.apIds, a.options, a.flags);
      return true;
    case AGENT_OP_AP_ID_CMP:
      answer.result = handler.ap_id_cmp(call, a.apId1, a.apId2);
      return true;
    case AGENT_OP_RI_INIT:
      answer.result = handler.ri_init(call, a.apIds, a.flags, answer.packed);
      return true;
    default:
      return false;
  }
}

namespace {

std::string names(const AgentApIds& ids) {
  std::string out;
  // Each name brings its own leading space, so the result can follow a word directly: a configure
  // of SB4 and SB9 becomes "configure" + " SB4 SB9".
  for (const AgentText& name : ids.names) out += " " + name.value_or("(null)");
  return out;
}

const char* commandName(int cmd) {
  switch (cmd) {
    case RAPCM_CMD_CONNECT:
      return "connect";
    case RAPCM_CMD_DISCONNECT:
      return "disconnect";
    case RAPCM_CMD_CONFIGURE:
      return "configure";
    case RAPCM_CMD_UNCONFIGURE:
      return "unconfigure";
  }
  return nullptr;
}

}  // namespace

std::string agentChangeText(AgentOp code, const AgentRequestArgs& a) {
  if (code != AGENT_OP_CHANGE_STATE && code != AGENT_OP_PRIVATE_FUNC) return "";
  // Handled apart because agentOperationWord would leave an absent function name blank.
  if (code == AGENT_OP_PRIVATE_FUNC && !a.function) return "private (null)" + names(a.apIds);
  return agentOperationWord(code, a) + names(a.apIds);
}

std::string agentOperationWord(AgentOp code, const AgentRequestArgs& a) {
  if (code == AGENT_OP_CHANGE_STATE) {
    const char* name = commandName(a.cmd);
    return name ? std::string(name) : "change_state " + std::to_string(a.cmd);
  }
  if (code == AGENT_OP_LIST_EXT) return "list";
  if (code == AGENT_OP_PRIVATE_FUNC) return "private " + a.function.value_or("");
  const AgentOperation* op = agentOperation(code);
  return op ? op->name : "operation " + std::to_string(int(code));
}

std::string agentResultText(int32_t result) {
  switch (result) {
    case RAPCM_OK:
      return "done";
    case RAPCM_NACK:
      return "not confirmed";
    case RAPCM_INVAL:
      return "refused (invalid attachment point or argument)";
    case RAPCM_BUSY:
      return "refused (busy)";
    case RAPCM_NOTSUPP:
      return "refused (not supported)";
    case RAPCM_ERROR:
      return "failed";
    case RAPCM_INSUFFICIENT_CONDITION:
      return "refused (not possible in the present state)";
  }
  return "failed (result " + std::to_string(result) + ")";
}

std::string agentUserName(uid_t uid) {
  passwd pw, *found = nullptr;
  char buf[1024];
  // An entry too long for buf makes the call fail, and the number is used instead. pw_name points
  // into buf, so it must be copied into the string before returning.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace tavo
