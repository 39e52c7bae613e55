#include "remote/PlatformBridge.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

#include "agent/AgentDispatch.h"
#include "agent/AgentEvents.h"
#include "agent/AgentHolders.h"
#include "agent/AgentSubscription.h"
#include "plugin/platform/AgentOperations.h"
#include "plugin/platform/KelvoEvent.h"
#include "remote/RemoteProtocol.h"
#include "remote/RemoteReplies.h"
#include "remote/RemoteShares.h"
#include "remote/RemoteUse.h"
#include "remote/TlsLink.h"

namespace tavo {

namespace {

void linkLog(TlsLink& link, const std::string& what) {
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: host %s: %s", link.peer(), what);
}

// The next frame of the use serial on link.
int recvOf(TlsLink& link, int64_t serial, AgentMessage& frame,
           TlsLink::Clock::time_point deadline = TlsLink::Clock::time_point::max()) {
  return remoteRecvOf(link, serial, frame, "remote agent: host ", deadline);
}

// Sends the frames of a use. A session granted with its request already
// here holds its grant back for the use's next frame, to go out in the
// same write: the host reads both at one wake-up.
struct UseSender {
  TlsLink& link;
  std::optional<AgentMessage> held;
  int send(const AgentMessage& m) {
    if (!held) return link.send(m);
    int rc = link.send({&*held, &m});
    held.reset();
    return rc;
  }
};

// The request in progress on a link: callbacks are frames to the host,
// answered on the same link by the host's own callback relay.
class LinkCall : public AgentRequest {
 public:
  LinkCall(UseSender& out, int64_t serial, const AgentSession& session, const AgentRequestArgs& args,
           const std::string& requester)
      : out_(out), link_(out.link), serial_(serial), session_(session), args_(args), requester_(requester) {}

  const AgentSession& session() const override { return session_; }
  bool hasConfirm() const override { return args_.confp.present; }
  bool hasMessage() const override { return args_.msgp.present; }
  int callConfirm(const char* text, int* answer) override {
    int value = 0;
    int status = callHost(REMOTE_CONFIRM, text, value);
    if (status == 0 && answer) *answer = value;
    return status;
  }
  int callMessage(const char* text) override {
    int value = 0;
    return callHost(REMOTE_MESSAGE, text, value);
  }
  std::string requester() const override { return requester_; }
  bool errstringGiven() const override { return args_.errstringGiven; }
  void setErrorText(const std::string& text) override { errorText_ = text; }
  const AgentText& errorText() const { return errorText_; }

 private:
  // The host's status for the callback, with its answer; a link that is
  // gone is a caller out of reach.
  int callHost(RemoteFrame kind, const char* text, int& answer) {
    if (!link_.failure().empty()) return TAVO_CALLBACK_NO_CONNECTION;  // said once, below
    AgentMessage call;
    call.putInt32(REMOTE_KEY_LINK, kind);
    call.putInt64(REMOTE_KEY_SERIAL, serial_);
    call.putText(REMOTE_KEY_TEXT, text);
    AgentMessage reply;
    if (out_.send(call) != AGENT_IO_OK || recvOf(link_, serial_, reply) != AGENT_IO_OK) {
      linkLog(link_, "callback not delivered: " + link_.failure());
      return TAVO_CALLBACK_NO_CONNECTION;
    }
    int32_t got = 0, status = 0, value = 0;
    if (!reply.getInt32(REMOTE_KEY_LINK, got) || got != REMOTE_ANSWER || !reply.getInt32(REMOTE_KEY_STATUS, status)) {
      linkLog(link_, "a callback answer that is not one");
      link_.abort();
      return TAVO_CALLBACK_NO_CONNECTION;
    }
    reply.getInt32(REMOTE_KEY_ANSWER, value);
    answer = value;
    return status;
  }

  UseSender& out_;
  TlsLink& link_;
  const int64_t serial_;
  const AgentSession& session_;
  const AgentRequestArgs& args_;
  const std::string& requester_;
  AgentText errorText_;
};

class Bridge {
 public:
  Bridge(TlsLink& link, AgentHandler& handler, AgentSessions& sessions, RemoteReplies& replies, RemoteShares& shares,
         AgentHolders* holders)
      : link_(link),
        out_{link, {}},
        handler_(handler),
        sessions_(sessions),
        replies_(replies),
        shares_(shares),
        holders_(holders),
        identity_(link.peerIdentity()),
        requester_(agentUserName(geteuid())) {
    const std::string subject = link.peerSubject();
    via_ = subject.empty() ? link.peer() : subject + " at " + link.peer();
  }

  // Within the host's share of links, with its bytes counted.
  void run() {
    if (!shares_.takeLink(identity_)) {
      linkLog(link_,
              "refused: the host holds its share of " + std::to_string(shares_.limits().linksPerHost) + " links");
      return;
    }
    link_.setBudgets(&shares_.allBytes(), shares_.hostBytes(identity_));
    serve();
    link_.setBudgets(nullptr, nullptr);
    shares_.giveLink(identity_);
  }

  // One use after another, until the host closes or the link fails.
  void serve() {
    for (;;) {
      AgentMessage first;
      // Idle until the host has a use for the link, which may be at once.
      if (link_.recv(first) != AGENT_IO_OK) return;
      int32_t kind = 0;
      serial_ = remoteSerialOf(first);
      bool linkFrame = first.getInt32(REMOTE_KEY_LINK, kind);
      if (serial_ <= 0) {
        linkLog(link_, "a use without a serial");
        return;
      }
      int32_t op = 0;
      if (!linkFrame && first.getInt32(AGENT_KEY_OP, op) && op == AGENT_OP_SUBSCRIBE) {
        serveSubscription(first);
        return;  // a subscription's link is not used again
      }
      if (!linkFrame) {
        if (!serveSession(first)) return;
      } else if (kind == REMOTE_HKB_EVENT) {
        postEvent(first);
      } else if (kind == REMOTE_ANSWER) {
        // A late frame of a use that is over.
        linkLog(link_, "dropped link frame " + std::to_string(kind) + " of serial " + std::to_string(serial_) +
                           " outside a use");
      } else {
        linkLog(link_, "unexpected link frame " + std::to_string(kind) + " instead of a request");
        return;
      }
    }
  }

 private:
  // A session from its request to the host's end of it: true when the link
  // may carry the next. The host ends a refused session too.
  bool serveSession(const AgentMessage& first) {
    const AgentOperation& op = *agentOperation(AGENT_OP_SESSION_REQUEST);
    int32_t code = 0;
    AgentRequestArgs args;
    if (!first.getInt32(AGENT_KEY_OP, code) || code != AGENT_OP_SESSION_REQUEST)
      return refuse("request operation outside a session");
    if (const char* bad = agentGetRequest(op, first, args))
      return refuse(std::string("malformed session request: ") + bad);
    AgentText host;
    if (!first.getText(REMOTE_KEY_HOST, host) || !host || host->empty() || host->size() > 64)
      return refuse("session request without a host instance");
    host_ = *host;
    sessionArgs_ = args;
    AgentSession granted;
    int result = 0;
    // A request asked again (its host lost the link) needs no session: it
    // is answered from what its first run left.
    bool repeat = replies_.known(identity_, host_, serial_);
    if (!repeat) {
      try {
        result = openSession(args, granted);
      } catch (const std::exception& e) {
        return handlerFailed(e.what());
      } catch (...) {
        return handlerFailed(nullptr);
      }
    }
    std::optional<AgentSession> session;
    if (result == 0) session = granted;
    // The result alone: the tokens guard rendezvous paths, and the host
    // has its own.
    AgentMessage reply;
    reply.putInt32(AGENT_KEY_RESULT, result);
    reply.putInt64(REMOTE_KEY_SERIAL, serial_);
    // Granted with the request here already (the host sends both at once):
    // the grant goes with the use's next frame. Else now: the host waits.
    bool sent = true;
    if (result == 0 && link_.frameWaiting())
      out_.held = std::move(reply);
    else
      sent = link_.send(reply) == AGENT_IO_OK;
    bool goOn = sent && serveRequest(session, repeat);
    out_.held.reset();
    if (session && !repeat) endSession(*session);
    return goOn;
  }

  // A session within the host's share of the domain.
  int openSession(const AgentRequestArgs& args, AgentSession& granted) {
    if (!shares_.takeSession(identity_, args.domain)) {
      TAVO_LOG(TAVO_CLASS_WARNING, 0,
               "remote agent: host %s holds its share of %u sessions in domain %c; the rest stay for others",
               link_.peer(), shares_.limits().sessionsPerHost, tavoDomainLetter(args.domain));
      return TAVO_AGENT_SESSIONS_EXHAUSTED;
    }
    // The link's callers were let in by its certificate: the server's own.
    int result = agentOpenSession(handler_, sessions_, args, geteuid(), granted);
    if (result != 0) shares_.giveSession(identity_, args.domain);
    if (result == 0 && holders_) holders_->openRemote(granted, via_);
    return result;
  }
  void endSession(const AgentSession& session) {
    if (holders_) holders_->close(session);
    agentEndSession(handler_, sessions_, session);
    shares_.giveSession(identity_, session.domain);
  }

  // The session's one request operation, whose reply ends the use.
  bool serveRequest(const std::optional<AgentSession>& session, bool repeat) {
    AgentMessage frame;
    // A session granted and not used holds a number others could have.
    const std::chrono::milliseconds limit = shares_.limits().unusedSession;
    int rc = recvOf(link_, serial_, frame, std::chrono::steady_clock::now() + limit);
    if (rc == AGENT_IO_TIMEOUT) {
      linkLog(link_, "session unused for " + std::to_string(limit.count()) + " ms: ended");
      return false;
    }
    if (rc != AGENT_IO_OK) return false;
    int32_t kind = 0;
    if (frame.getInt32(REMOTE_KEY_LINK, kind)) {
      linkLog(link_, "link frame " + std::to_string(kind) + " outside a callback");
      return false;
    }
    // The host sends its request with the session request: a refused
    // session's is dropped.
    if (!session) return true;
    return runRequest(*session, frame, repeat);
  }

  bool runRequest(const AgentSession& session, const AgentMessage& request, bool repeat) {
    int32_t code = 0;
    const AgentOperation* op = request.getInt32(AGENT_KEY_OP, code) ? agentOperation(code) : nullptr;
    if (op == nullptr || code == AGENT_OP_SESSION_REQUEST)
      return refuse(op ? "second session request in a session" : "unknown operation " + std::to_string(code));
    AgentRequestArgs args;
    if (const char* bad = agentGetRequest(*op, request, args))
      return refuse(std::string("malformed ") + op->name + " request: " + bad);
    AgentMessage reply;
    if (!replies_.begin(identity_, host_, serial_, reply)) {
      linkLog(link_, std::string(op->name) + " of serial " + std::to_string(serial_) +
                         " asked again: answered with the first run's reply");
      return out_.send(reply) == AGENT_IO_OK;
    }
    if (repeat) {
      // Known at the session request, forgotten since: it runs here, in
      // a session of its own.
      AgentSession fresh;
      int result = openSession(sessionArgs_, fresh);
      if (result != 0) {
        reply.putInt32(AGENT_KEY_RESULT, result);
        reply.putInt64(REMOTE_KEY_SERIAL, serial_);
        replies_.finish(identity_, host_, serial_, reply);
        return out_.send(reply) == AGENT_IO_OK;
      }
      bool ok = execute(fresh, *op, args, reply);
      endSession(fresh);
      return ok;
    }
    return execute(session, *op, args, reply);
  }

  bool execute(const AgentSession& session, const AgentOperation& op, const AgentRequestArgs& args,
               AgentMessage& reply) {
    LinkCall call(out_, serial_, session, args, requester_);
    AgentReplyArgs answer;
    const char* failed = nullptr;
    std::string what;
    // Who holds the session knows what it runs until it returns, however.
    struct Working {
      AgentHolders* holders;
      const AgentSession& session;
      ~Working() {
        if (holders) holders->idle(session);
      }
    } working{holders_, session};
    if (holders_) holders_->working(session, agentOperationWord(op.code, args), args.apIds);
    try {
      agentRunOperation(handler_, op.code, call, args, answer);
    } catch (const std::exception& e) {
      what = e.what();
      failed = what.c_str();
    } catch (...) {
      failed = "";
    }
    if (failed) {
      // Remembered as lost, so that a repeat is not run either.
      AgentMessage lost;
      lost.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_CONNECTION_LOST);
      lost.putInt64(REMOTE_KEY_SERIAL, serial_);
      replies_.finish(identity_, host_, serial_, lost);
      return handlerFailed(*failed ? failed : nullptr);
    }
    std::string change = agentChangeText(op.code, args);
    if (!change.empty())
      TAVO_LOG(TAVO_CLASS_TRACE, 0, "remote agent: domain %c: %s requested by host %s: %s",
               tavoDomainLetter(session.domain), change, link_.peer(), agentResultText(answer.result));
    answer.errstring = call.errorText();
    agentPutReply(op, answer, reply);
    reply.putInt64(REMOTE_KEY_SERIAL, serial_);
    replies_.finish(identity_, host_, serial_, reply);
    int rc = out_.send(reply);
    if (rc == AGENT_IO_MALFORMED) return refuse("reply too large for one frame");
    return rc == AGENT_IO_OK;
  }

  // The platform's events to the host's relay, which hands them to its own
  // subscribers, until the link fails or the host closes it. A slow host
  // loses what the subscription's queue cannot hold, told by a "dropped"
  // frame, as a local subscriber is.
  void serveSubscription(const AgentMessage& request) {
    int32_t domain = -1;
    AgentMessage reply;
    if (request.has(AGENT_KEY_DOMAIN) && !request.getInt32(AGENT_KEY_DOMAIN, domain)) {
      refuse("malformed subscription");
      return;
    }
    AgentEventHub* hub = handler_.eventHub();
    std::shared_ptr<AgentEventHub::Subscription> sub = hub ? hub->subscribe(domain) : nullptr;
    reply.putInt32(AGENT_KEY_RESULT, sub ? 0 : int32_t(RAPCM_NOTSUPP));
    reply.putInt64(REMOTE_KEY_SERIAL, serial_);
    if (link_.send(reply) != AGENT_IO_OK || !sub) {
      if (sub) hub->unsubscribe(sub);
      return;
    }
    std::vector<AgentEvent> events;
    // The host sends nothing on this link; its close shows as the link's
    // failure, which the link's thread finds as it comes.
    link_.watch();
    while (link_.failure().empty()) {
      pollfd p[2] = {{sub->wakeFd(), POLLIN, 0}, {link_.failureFd(), POLLIN, 0}};
      int ready = poll(p, 2, -1);
      if (ready < 0 && errno != EINTR) {
        linkLog(link_, std::string("events: poll: ") + strerror(errno));
        break;
      }
      if (ready <= 0 || !p[0].revents) continue;
      uint64_t dropped = 0;
      sub->take(events, dropped);
      bool open = true;
      for (size_t i = 0; open && i < events.size(); ++i) {
        const AgentEvent& e = events[i];
        AgentMessage m;
        m.putInt64(REMOTE_KEY_SERIAL, serial_);
        agentPutEvent(e, m);
        open = link_.send(m) == AGENT_IO_OK;
      }
      if (open && dropped > 0) {
        AgentMessage m;
        m.putInt64(REMOTE_KEY_SERIAL, serial_);
        m.putText(AGENT_KEY_EVENT, "dropped");
        m.putInt64(AGENT_KEY_DROPPED, int64_t(dropped));
        open = link_.send(m) == AGENT_IO_OK;
      }
      if (!open) break;
    }
    hub->unsubscribe(sub);
  }

  // The host learns of a broken order from the result; the link closes.
  bool refuse(const std::string& what) {
    // The catalogue's text for the status takes one argument: the whole line.
    TAVO_LOG(TAVO_CLASS_WARNING, TAVO_AGENT_PROTOCOL_ERROR, "remote agent: host " + link_.peer() + ": " + what);
    AgentMessage refusal;
    refusal.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
    refusal.putInt64(REMOTE_KEY_SERIAL, serial_);
    out_.send(refusal);
    return false;
  }

  // Nothing sensible can be answered: the closed link tells the host the
  // agent is lost.
  bool handlerFailed(const char* what) {
    linkLog(link_, std::string("the agent's handler failed") + (what ? std::string(": ") + what : ""));
    return false;
  }

  void postEvent(const AgentMessage& frame) {
    std::vector<char> bytes;
    KelvoEventRecord_t record;
    KelvoEventFrame event;
    AgentMessage answer;
    answer.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
    answer.putInt64(REMOTE_KEY_SERIAL, serial_);
    if (!frame.getBytes(REMOTE_KEY_EVENT, bytes) || bytes.size() != sizeof record) {
      linkLog(link_, "a board event of the wrong size");
      answer.putInt32(REMOTE_KEY_STATUS, KELVO_REPLY_MALFORMED);
    } else {
      memcpy(&record, bytes.data(), sizeof record);
      if (!event.fromRecord(record)) {
        linkLog(link_, "a board event that does not decode");
        answer.putInt32(REMOTE_KEY_STATUS, KELVO_REPLY_MALFORMED);
      } else {
        KelvoSendEvent sender(tavoHkbDoorPath().c_str(), kHkbReplySeconds, nullptr);
        answer.putInt32(REMOTE_KEY_STATUS, sender.sendIt(event));
      }
    }
    link_.send(answer);
  }

  static constexpr int kHkbReplySeconds = 56;

  TlsLink& link_;
  UseSender out_;  // the frames of the session in progress
  AgentHandler& handler_;
  AgentSessions& sessions_;
  RemoteReplies& replies_;
  RemoteShares& shares_;
  AgentHolders* holders_;
  std::string via_;               // the host, as the sessions list names it
  const std::string identity_;    // the host's certificate
  const std::string requester_;   // this daemon's user, as its agent socket would name it
  int64_t serial_ = 0;            // of the use in progress
  std::string host_;              // the host instance, from the session request
  AgentRequestArgs sessionArgs_;  // and that request
};

}  // namespace

void remoteServePlatform(TlsLink& link, AgentHandler& handler, AgentSessions& sessions, RemoteReplies& replies,
                         RemoteShares& shares, AgentHolders* holders) {
  Bridge(link, handler, sessions, replies, shares, holders).run();
}

}  // namespace tavo
