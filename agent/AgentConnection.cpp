#include "AgentConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "AgentCallbackRelay.h"
#include <tavo/TavoLog.h>

namespace {

// Reads the arguments of one request; any missing or mistyped one marks
// the request malformed.
class Args {
 public:
  explicit Args(const AgentMessage& m) : m_(m) {}
  bool ok() const { return ok_; }
  int32_t i32(const char* key) {
    int32_t v = 0;
    ok_ = m_.getInt32(key, v) && ok_;
    return v;
  }
  uint32_t u32(const char* key) {
    uint32_t v = 0;
    ok_ = m_.getUint32(key, v) && ok_;
    return v;
  }
  int64_t i64(const char* key) {
    int64_t v = 0;
    ok_ = m_.getInt64(key, v) && ok_;
    return v;
  }
  AgentText text(const char* key) {
    AgentText v;
    ok_ = m_.getText(key, v) && ok_;
    return v;
  }
  AgentApIds apIds() {
    AgentApIds v;
    ok_ = m_.getApIds(v) && ok_;
    return v;
  }

 private:
  const AgentMessage& m_;
  bool ok_ = true;
};

void protocolError(const std::string& what) {
  TAVO_LOG(TAVO_CLASS_WARNING, TAVO_AGENT_PROTOCOL_ERROR, "AgentServer: " + what);
}

std::string sessionText(const std::optional<AgentSession>& s) {
  if (!s) return "";
  return ", session " + std::to_string(s->session) + " of domain id = " + tavoDomainLetter(s->domain) +
         " released";
}

class Connection {
 public:
  Connection(int fd, const AgentServing& with)
      : fd_(fd),
        handler_(with.handler),
        sessions_(with.sessions),
        limits_(with.limits),
        budget_(with.budget),
        keepalive_(with.keepalive) {}

  void serve() {
    for (;;) {
      AgentMessage request;
      int rc = agentRecv(fd_, request, int(limits_.idle.count()), &budget_);
      if (rc == AGENT_IO_CLOSED) break;
      if (rc == AGENT_IO_MALFORMED) {
        protocolError("request frame too long or not a packed list");
        break;
      }
      if (rc == AGENT_IO_TIMEOUT) {
        TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s",
                 "AgentServer: no whole request frame within " + std::to_string(limits_.idle.count()) +
                     " ms, connection dropped" + sessionText(session_));
        break;
      }
      if (rc == AGENT_IO_FULL) {
        AgentMessage reply;
        refuse(reply, "request bytes of all connections past " + std::to_string(limits_.bufferedBytes) +
                          ", connection dropped" + sessionText(session_));
        send(reply);
        break;
      }
      if (rc != AGENT_IO_OK) {
        TAVO_LOG(TAVO_CLASS_WARNING, 0, "AgentServer: client connection failed inside a request: %s",
                 strerror(errno));
        break;
      }
      AgentMessage reply;
      bool goOn;
      {
        AgentKeepalive::Working working(keepalive_, fd_);
        goOn = handle(request, reply);
      }
      if (!send(reply) || !goOn) break;
    }
    if (session_) {
      handler_.sessionEnded(*session_);
      sessions_.release(*session_);
    }
  }

 private:
  // Fills reply; false when the connection should close after it is sent.
  bool handle(const AgentMessage& request, AgentMessage& reply) {
    int32_t op = 0;
    if (!request.getInt32(AGENT_KEY_OP, op)) return refuse(reply, "request without an operation");
    try {
      if (op == AGENT_OP_SESSION_REQUEST) return openSession(request, reply);
      if (!session_ || requestDone_) return refuse(reply, "request operation outside a session");
      requestDone_ = true;
      return runRequest(op, request, reply);
    } catch (const std::exception& e) {
      protocolError(std::string("the agent's handler failed: ") + e.what());
    } catch (...) {
      protocolError("the agent's handler failed");
    }
    // Nothing sensible can be answered: closing makes the caller's proxy
    // report the connection lost.
    closeNow_ = true;
    return false;
  }

  bool refuse(AgentMessage& reply, const std::string& what) {
    protocolError(what);
    reply.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
    return false;
  }

  bool openSession(const AgentMessage& request, AgentMessage& reply) {
    if (session_) return refuse(reply, "second session request on one connection");
    Args a(request);
    unsigned domain = a.u32(AGENT_KEY_DOMAIN);
    AgentText locale = a.text(AGENT_KEY_LOCALE);
    if (!a.ok()) return refuse(reply, "malformed session request");
    AgentSession granted;
    int rc = sessions_.grant(domain, granted);
    if (rc == 0) {
      try {
        rc = handler_.sessionRequest(granted, locale.value_or(""));
      } catch (...) {
        sessions_.release(granted);
        throw;
      }
      if (rc != 0)
        sessions_.release(granted);
      else
        session_ = granted;
    }
    reply.putInt32(AGENT_KEY_RESULT, rc);
    if (rc == 0) {
      reply.putUint32(AGENT_KEY_SESSION, granted.session);
      reply.putUint32(AGENT_KEY_RANDOM_REQ, granted.randomReq);
      reply.putUint32(AGENT_KEY_RANDOM_REPLY, granted.randomReply);
    }
    return true;
  }

  bool runRequest(int32_t op, const AgentMessage& request, AgentMessage& reply) {
    AgentCallbackRelay call(*session_, request);
    Args a(request);
    int32_t result = 0;
    std::vector<rapcm_list_data> list;
    std::vector<char> packed;
    switch (op) {
      case AGENT_OP_CHANGE_STATE: {
        rapcm_cmd_t cmd = a.i32(AGENT_KEY_CMD);
        AgentApIds ids = a.apIds();
        AgentText options = a.text(AGENT_KEY_OPTIONS);
        int flags = a.i32(AGENT_KEY_FLAGS);
        long lval = long(a.i64(AGENT_KEY_LVAL));
        int ival = a.i32(AGENT_KEY_IVAL);
        if (!a.ok() || !call.valid()) return refuse(reply, "malformed change_state request");
        result = handler_.change_state(call, cmd, ids, options, flags, lval, ival);
        break;
      }
      case AGENT_OP_PRIVATE_FUNC: {
        AgentText function = a.text(AGENT_KEY_FUNCTION);
        AgentApIds ids = a.apIds();
        AgentText options = a.text(AGENT_KEY_OPTIONS);
        int flags = a.i32(AGENT_KEY_FLAGS);
        if (!a.ok() || !call.valid()) return refuse(reply, "malformed private_func request");
        result = handler_.private_func(call, function, ids, options, flags);
        break;
      }
      case AGENT_OP_TEST: {
        AgentApIds ids = a.apIds();
        AgentText options = a.text(AGENT_KEY_OPTIONS);
        int flags = a.i32(AGENT_KEY_FLAGS);
        if (!a.ok() || !call.valid()) return refuse(reply, "malformed test request");
        result = handler_.test(call, ids, options, flags);
        break;
      }
      case AGENT_OP_LIST_EXT: {
        AgentApIds ids = a.apIds();
        AgentText options = a.text(AGENT_KEY_OPTIONS);
        AgentText listopts = a.text(AGENT_KEY_LISTOPTS);
        int flags = a.i32(AGENT_KEY_FLAGS);
        if (!a.ok() || !call.valid()) return refuse(reply, "malformed list_ext request");
        result = handler_.list_ext(call, ids, options, listopts, flags, list);
        break;
      }
      case AGENT_OP_HELP: {
        AgentApIds ids = a.apIds();
        AgentText options = a.text(AGENT_KEY_OPTIONS);
        int flags = a.i32(AGENT_KEY_FLAGS);
        if (!a.ok() || !call.valid()) return refuse(reply, "malformed help request");
        result = handler_.help(call, ids, options, flags);
        break;
      }
      case AGENT_OP_AP_ID_CMP: {
        AgentText id1 = a.text(AGENT_KEY_AP_ID1);
        AgentText id2 = a.text(AGENT_KEY_AP_ID2);
        if (!a.ok()) return refuse(reply, "malformed ap_id_cmp request");
        result = handler_.ap_id_cmp(call, id1, id2);
        break;
      }
      case AGENT_OP_RI_INIT: {
        AgentApIds ids = a.apIds();
        int flags = a.i32(AGENT_KEY_FLAGS);
        if (!a.ok()) return refuse(reply, "malformed ri_init request");
        result = handler_.ri_init(call, ids, flags, packed);
        break;
      }
      default:
        return refuse(reply, "unknown operation " + std::to_string(op));
    }
    reply.putInt32(AGENT_KEY_RESULT, result);
    reply.putText(AGENT_KEY_ERRSTRING, call.errorText());
    reply.putBytes(AGENT_KEY_LIST, list.data(), list.size() * sizeof(rapcm_list_data));
    reply.putBytes(AGENT_KEY_PACKED, packed.data(), packed.size());
    return true;
  }

  bool send(const AgentMessage& reply) {
    if (closeNow_) return false;
    int rc = agentSend(fd_, reply);
    if (rc == AGENT_IO_MALFORMED) {
      protocolError("reply too large for one frame");
      AgentMessage refusal;
      refusal.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
      agentSend(fd_, refusal);
      return false;
    }
    return rc == AGENT_IO_OK;
  }

  int fd_;
  AgentHandler& handler_;
  AgentSessions& sessions_;
  const AgentLimits& limits_;
  AgentByteBudget& budget_;
  AgentKeepalive& keepalive_;
  std::optional<AgentSession> session_;
  bool requestDone_ = false;
  bool closeNow_ = false;
};

}  // namespace

void agentServeConnection(int fd, const AgentServing& with) { Connection(fd, with).serve(); }

void agentRefuseConnection(int fd, const std::string& why) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  AgentMessage refusal;
  refusal.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
  refusal.putText(AGENT_KEY_ERRSTRING, why.c_str());
  agentSend(fd, refusal);
}
