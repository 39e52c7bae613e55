/*
 * Serves one accepted client socket on the calling thread. The loop in serve receives a frame and
 * either turns the connection over to an event subscription or a session listing, which end it, or
 * passes the frame to handle, which opens the session or runs its one request and fills the reply.
 * session_, requestDone_ and closeNow_ hold the calling order between frames. Breaking out of the
 * loop leads to the one place that ends a granted session. A separate entry point turns away
 * connections that are not to be served.
 */
#include "agent/AgentConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentCallbackRelay.h"
#include "agent/AgentDispatch.h"
#include "agent/AgentPeer.h"
#include "agent/AgentSubscription.h"
#include "plugin/platform/AgentOperations.h"

namespace tavo {

namespace {

void protocolError(const std::string& what) {
  TAVO_LOG(TAVO_CLASS_WARNING, TAVO_AGENT_PROTOCOL_ERROR, "AgentServer: " + what);
}

// The text says "released" a little early: serve logs it first and releases the session after its
// loop has ended.
std::string sessionText(const std::optional<AgentSession>& s) {
  if (!s) return "";
  return ", session " + std::to_string(s->session) + " of domain id = " + tavoDomainLetter(s->domain) + " released";
}

class Connection {
 public:
  Connection(int fd, const AgentServing& with)
      : fd_(fd),
        handler_(with.handler),
        sessions_(with.sessions),
        limits_(with.limits),
        budget_(with.budget),
        keepalive_(with.keepalive),
        processes_(with.processes),
        holders_(with.holders) {
    // A peer whose credentials cannot be read gets uid -1, never 0, so it is not taken for root in
    // the subscription limit, and runRequest gives it an empty requester name.
    if (!agentPeerCredentials(fd, peer_)) peer_ = {0, uid_t(-1), gid_t(-1)};
    readOnly_ = agentPeerReadOnly(fd, &readOnlyNeeds_);
  }

  void serve() {
    for (;;) {
      AgentMessage request;
      // True only between the grant and the session's request, when an idle client holds a session
      // that others may want. With firstRequest 5000 and idle 60000 the wait is 5000 ms; before
      // the grant and after the request it is 60000 ms.
      const bool awaitingRequest = session_ && !requestDone_;
      const auto limit = awaitingRequest ? std::min(limits_.firstRequest, limits_.idle) : limits_.idle;
      int rc = agentRecvWithin(fd_, request, int(limit.count()), budget_);
      if (rc == AGENT_IO_CLOSED) break;
      if (rc == AGENT_IO_MALFORMED) {
        protocolError("request frame too long or not a packed list");
        break;
      }
      if (rc == AGENT_IO_TIMEOUT) {
        TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s",
                 "AgentServer: no whole request frame within " + std::to_string(limit.count()) +
                     (awaitingRequest ? " ms of the session's grant" : " ms") + ", connection dropped" +
                     sessionText(session_));
        break;
      }
      if (rc == AGENT_IO_FULL) {
        AgentMessage reply;
        // The result of refuse is not needed here, as the loop is left whatever it returns. The
        // reply tells the client why before the connection goes.
        refuse(reply, "request bytes of all connections past " + std::to_string(limits_.bufferedBytes) +
                          ", connection dropped" + sessionText(session_));
        send(reply);
        break;
      }
      if (rc != AGENT_IO_OK) {
        TAVO_LOG(TAVO_CLASS_WARNING, 0, "AgentServer: client connection failed inside a request: %s", strerror(errno));
        break;
      }
      // Watched from its first request: a connection that never asks holds
      // nothing its requester's exit must free, and a flood of them must
      // not take the descriptors the listener keeps in reserve.
      if (!watching_) watching_.emplace(processes_, fd_);
      int32_t op = 0;
      if (!session_ && request.getInt32(AGENT_KEY_OP, op) && op == AGENT_OP_SUBSCRIBE) {
        serveSubscription(request);
        break;
      }
      // Relies on the condition above having read op: that read happens only while there is no
      // session, so this test cannot be moved ahead of it.
      if (!session_ && op == AGENT_OP_SESSIONS) {
        serveSessions(request);
        break;
      }
      AgentMessage reply;
      bool goOn;
      // Noted before handle runs, because handle may set session_; comparing the two afterwards
      // shows that this very frame opened the session.
      const bool hadSession = session_.has_value();
      {
        AgentKeepalive::Working working(keepalive_, fd_);
        goOn = handle(request, reply);
      }
      // A failed send of the granting reply leaves here with session_ set, so sessionAnswered is
      // skipped and the session is still ended below.
      if (!send(reply) || !goOn) break;
      if (!hadSession && session_) {
        AgentKeepalive::Working working(keepalive_, fd_);
        handler_.sessionAnswered(*session_);
      }
    }
    if (session_ && watching_ && watching_->exited())
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s",
               "AgentServer: the requesting process (pid " + std::to_string(peer_.pid) + ") has exited" +
                   sessionText(session_));
    if (session_) {
      // The holder entry is closed while the number still belongs to this connection;
      // agentEndSession then frees it for another one to be granted.
      if (holders_) holders_->close(*session_);
      agentEndSession(handler_, sessions_, *session_);
    }
  }

 private:
  // Fills reply; false when the connection should close after it is sent.
  bool handle(const AgentMessage& request, AgentMessage& reply) {
    int32_t code = 0;
    if (!request.getInt32(AGENT_KEY_OP, code)) return refuse(reply, "request without an operation");
    const AgentOperation* op = agentOperation(code);
    try {
      if (code == AGENT_OP_SESSION_REQUEST) return openSession(*op, request, reply);
      if (!session_ || requestDone_) return refuse(reply, "request operation outside a session");
      // Set before anything can fail, so a request that is denied to a read-only peer also uses up
      // the session. That reply keeps the connection open, and a second operation on it is then
      // refused.
      requestDone_ = true;
      if (op == nullptr) return refuse(reply, "unknown operation " + std::to_string(code));
      return runRequest(*op, request, reply);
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

  // Who changed what, for an administrator: the requesting peer's uid.
  void logChange(const std::string& what, int32_t result) {
    TAVO_LOG(TAVO_CLASS_TRACE, 0, "AgentServer: domain %c: %s requested by uid %u (pid %d): %s",
             tavoDomainLetter(session_->domain), what, unsigned(peer_.uid), int(peer_.pid), agentResultText(result));
  }

  // Sends the events as they come until the subscriber closes, sends
  // anything, or the server cuts the connection. A subscriber that does
  // not read blocks only this thread: publishers drop what its queue
  // cannot hold.
  void serveSubscription(const AgentMessage& request) {
    int32_t domain = -1;
    AgentEventHub* hub = handler_.eventHub();
    AgentMessage reply;
    // A missing domain leaves -1, which subscribes to all domains; a domain that is present but
    // unreadable is an error and must not widen the subscription to all.
    if (request.has(AGENT_KEY_DOMAIN) && !request.getInt32(AGENT_KEY_DOMAIN, domain)) {
      refuse(reply, "malformed subscription");
      send(reply);
      return;
    }
    // Root's are not counted: a member's monitors never keep root's out.
    const size_t limit = peer_.uid == 0 ? 0 : limits_.monitorsPerUid;
    bool full = false;
    std::shared_ptr<AgentEventHub::Subscription> sub = hub ? hub->subscribe(domain, peer_.uid, limit, &full) : nullptr;
    if (full) {
      std::string why = "uid " + std::to_string(peer_.uid) + " holds " + std::to_string(limit) +
                        " subscriptions, the most one user may";
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s", "AgentServer: subscription refused: " + why);
      AgentReplyArgs answer;
      answer.result = TAVO_AGENT_UNREACHABLE;
      answer.errstring = "the agent refused the subscription: " + why;
      // The session reply's layout is borrowed because it can carry an error text along with the
      // result.
      agentPutReply(*agentOperation(AGENT_OP_SESSION_REQUEST), answer, reply);
      send(reply);
      return;
    }
    reply.putInt32(AGENT_KEY_RESULT, sub ? 0 : int32_t(RAPCM_NOTSUPP));
    // The subscription exists before its reply is sent, so events published meanwhile wait in its
    // queue and follow the reply. If the reply cannot be sent, it has to be removed from the hub
    // here, or publishers would go on filling it.
    if (!send(reply) || !sub) {
      if (sub) hub->unsubscribe(sub);
      return;
    }
    std::vector<AgentEvent> events;
    for (bool open = true; open;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {sub->wakeFd(), POLLIN, 0}};
      int rc = poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // Any flag on the client's socket ends the subscription, hangup and error included, since
      // poll reports those without being asked. This is tested before the wake descriptor, so
      // waiting events are not sent to such a client.
      if (rc < 0 || p[0].revents) break;  // closed, cut, or talking out of turn
      uint64_t dropped = 0;
      sub->take(events, dropped);
      for (size_t i = 0; open && i < events.size(); ++i) {
        const AgentEvent& e = events[i];
        AgentMessage m;
        agentPutEvent(e, m);
        open = agentSend(fd_, m) == AGENT_IO_OK;
      }
      // What the queue could not hold came after what it held.
      if (open && dropped > 0) {
        AgentMessage m;
        m.putText(AGENT_KEY_EVENT, "dropped");
        m.putInt64(AGENT_KEY_DROPPED, int64_t(dropped));
        open = agentSend(fd_, m) == AGENT_IO_OK;
      }
    }
    hub->unsubscribe(sub);
  }

  // The sessions held, as this peer may see them.
  void serveSessions(const AgentMessage& request) {
    int32_t domain = -1;
    AgentMessage reply;
    if (request.has(AGENT_KEY_DOMAIN) && !request.getInt32(AGENT_KEY_DOMAIN, domain)) {
      refuse(reply, "malformed sessions request");
      send(reply);
      return;
    }
    // A server that keeps no holders answers RAPCM_NOTSUPP without a list, which differs from a
    // result of 0 with an empty one.
    reply.putInt32(AGENT_KEY_RESULT, holders_ ? 0 : int32_t(RAPCM_NOTSUPP));
    if (holders_) reply.putText(AGENT_KEY_SESSIONS, agentPackHolders(holders_->list(domain, peer_)).c_str());
    send(reply);
  }

  // Logs and answers in one step. It returns false in every case, so that handle's callers can
  // return it directly and have the connection closed after the reply.
  bool refuse(AgentMessage& reply, const std::string& what) {
    protocolError(what);
    reply.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
    return false;
  }

  bool openSession(const AgentOperation& op, const AgentMessage& request, AgentMessage& reply) {
    if (session_) return refuse(reply, "second session request on one connection");
    AgentRequestArgs args;
    if (const char* bad = agentGetRequest(op, request, args))
      return refuse(reply, std::string("malformed session request: ") + bad);
    AgentSession granted;
    AgentReplyArgs answer;
    std::string why;
    // A refused grant is still a proper answer: the reply carries the status and reason, session_
    // stays empty and true is returned, so the client may ask again on the same connection.
    answer.result = agentOpenSession(handler_, sessions_, args, peer_.uid, granted, &why);
    if (!why.empty()) answer.errstring = why;
    if (answer.result == 0) {
      if (holders_) holders_->open(granted, peer_);
      session_ = granted;
      answer.session = granted.session;
      answer.randomReq = granted.randomReq;
      answer.randomReply = granted.randomReply;
    }
    agentPutReply(op, answer, reply);
    return true;
  }

  // Decodes the operation, turns away changes from read-only peers, then runs the handler with a
  // relay for its callbacks. Once decoding has succeeded, a handler's failure status is an
  // ordinary reply; only an operation the dispatcher does not know closes the connection.
  bool runRequest(const AgentOperation& op, const AgentMessage& request, AgentMessage& reply) {
    AgentRequestArgs a;
    if (const char* bad = agentGetRequest(op, request, a))
      return refuse(reply, std::string("malformed ") + op.name + " request: " + bad);
    AgentReplyArgs answer;
    const std::string word = agentOperationWord(op.code, a);
    if (readOnly_ && changes(op.code)) {
      // Decided here, from the peer's credentials, before the agent sees it.
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "AgentServer: domain %c: %s refused to read-only uid %u (pid %d)",
               tavoDomainLetter(session_->domain), word, unsigned(peer_.uid), int(peer_.pid));
      answer.result = RAPCM_ERROR;
      answer.errstring = "permission denied: " + word + " needs membership of " + readOnlyNeeds_;
      agentPutReply(op, answer, reply);
      return true;
    }
    // The relay keeps a reference to a, so a must be declared first and stay unchanged until call
    // is gone.
    AgentCallbackRelay call(*session_, a);
    // The peer's user name (its uid when it has none), from the credentials
    // read when it connected.
    call.setRequester(peer_.uid == uid_t(-1) ? "" : agentUserName(peer_.uid));
    call.setWatch(watching_ ? &*watching_ : nullptr);
    if (holders_) holders_->working(*session_, word, a.apIds);
    bool known = agentRunOperation(handler_, op.code, call, a, answer);
    // Skipped when the handler throws; handle then makes the connection close, and serve closes
    // the holder entry altogether.
    if (holders_) holders_->idle(*session_);
    if (!known) return refuse(reply, "unknown operation " + std::to_string(op.code));
    std::string change = agentChangeText(op.code, a);
    // Logged whatever the result, so failed and refused changes are on record as well as those
    // that were done.
    if (!change.empty()) logChange(change, answer.result);
    // Read only after the operation has run, as the handler sets the text through call while it
    // works.
    answer.errstring = call.errorText();
    agentPutReply(op, answer, reply);
    return true;
  }

  // The operations that change a board (test included: it takes the board
  // out of use while it runs).
  static bool changes(AgentOp code) {
    return code == AGENT_OP_CHANGE_STATE || code == AGENT_OP_PRIVATE_FUNC || code == AGENT_OP_TEST;
  }

  bool send(const AgentMessage& reply) {
    if (closeNow_) return false;
    int rc = agentSend(fd_, reply);
    // The caller still gets an answer: a frame with nothing but the result replaces the one that
    // did not fit, and false then closes the connection.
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
  ucred peer_;
  AgentHandler& handler_;
  AgentSessions& sessions_;
  const AgentLimits& limits_;
  AgentByteBudget& budget_;
  AgentKeepalive& keepalive_;
  AgentProcessWatch& processes_;
  std::optional<AgentProcessWatch::Watching> watching_;
  // Null when the server keeps no record of holders, so each use is guarded.
  AgentHolders* holders_;
  bool readOnly_ = false;
  std::string readOnlyNeeds_;
  std::optional<AgentSession> session_;
  // The session's one request has arrived, whether or not it was carried out.
  bool requestDone_ = false;
  bool closeNow_ = false;
};

}  // namespace

// The Connection is a temporary that dies when serve returns, so its watch on fd has ended before
// the caller closes the descriptor.
void agentServeConnection(int fd, const AgentServing& with) { Connection(fd, with).serve(); }

void agentRefuseConnection(int fd, bool denied, const std::string& why) {
  // The flag is not put back, since the caller closes fd next. The result of the send is ignored
  // for the same reason.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  AgentReplyArgs answer;
  answer.result = denied ? TAVO_AGENT_PROTOCOL_ERROR : TAVO_AGENT_UNREACHABLE;
  answer.errstring = denied ? why : "the agent refused the connection: " + why;
  AgentMessage refusal;
  agentPutReply(*agentOperation(AGENT_OP_SESSION_REQUEST), answer, refusal);
  agentSend(fd, refusal);
}

}  // namespace tavo
