#include "remote/PlatformBridge.h"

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
#include "agent/AgentHolders.h"
#include "plugin/platform/AgentOperations.h"
#include "plugin/platform/KelvoEvent.h"
#include "remote/RemoteProtocol.h"
#include "remote/TlsLink.h"

namespace tavo {

namespace {

void linkLog(TlsLink& link, const std::string& what) {
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: host %s: %s", link.peer(), what);
}

// The request in progress on a link: callbacks are frames to the host,
// answered on the same link by the host's own callback relay.
class LinkCall : public AgentRequest {
 public:
  LinkCall(TlsLink& link, const AgentSession& session, const AgentRequestArgs& args, const std::string& requester)
      : link_(link), session_(session), args_(args), requester_(requester) {}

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
    call.putText(REMOTE_KEY_TEXT, text);
    AgentMessage reply;
    if (link_.send(call) != AGENT_IO_OK || link_.recv(reply) != AGENT_IO_OK) {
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

  TlsLink& link_;
  const AgentSession& session_;
  const AgentRequestArgs& args_;
  const std::string& requester_;
  AgentText errorText_;
};

class Bridge {
 public:
  Bridge(TlsLink& link, AgentHandler& handler, AgentSessions& sessions, AgentHolders* holders)
      : link_(link), handler_(handler), sessions_(sessions), holders_(holders), requester_(agentUserName(geteuid())) {
    const std::string subject = link.peerSubject();
    via_ = subject.empty() ? link.peer() : subject + " at " + link.peer();
  }

  // One use after another, until the host closes or the link fails.
  void serve() {
    for (;;) {
      AgentMessage first;
      // Idle until the host has a use for the link, which may be at once.
      if (link_.recv(first, TlsLink::kReceiveSpin, false) != AGENT_IO_OK) return;
      int32_t kind = 0;
      if (!first.getInt32(REMOTE_KEY_LINK, kind)) {
        if (!serveSession(first)) return;
      } else if (kind == REMOTE_HKB_EVENT) {
        postEvent(first);
      } else if (kind != REMOTE_SESSION_END) {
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
    AgentSession granted;
    int result;
    try {
      // The link's callers were let in by its certificate: the server's own.
      result = agentOpenSession(handler_, sessions_, args, geteuid(), granted);
    } catch (const std::exception& e) {
      return handlerFailed(e.what());
    } catch (...) {
      return handlerFailed(nullptr);
    }
    std::optional<AgentSession> session;
    if (result == 0) session = granted;
    if (session && holders_) holders_->openRemote(granted, via_);
    // The result alone: the tokens guard rendezvous paths, and the host
    // has its own.
    AgentMessage reply;
    reply.putInt32(AGENT_KEY_RESULT, result);
    bool goOn = link_.send(reply) == AGENT_IO_OK && serveRequests(session);
    if (session && holders_) holders_->close(*session);
    if (session) agentEndSession(handler_, sessions_, *session);
    return goOn;
  }

  // At most one request operation, then the host's session end. The
  // operation waits behind the caller's own set-up: it is looked for
  // longer than a callback's answer before the thread sleeps.
  bool serveRequests(const std::optional<AgentSession>& session) {
    for (bool requestDone = false;;) {
      AgentMessage frame;
      if (link_.recv(frame, requestDone ? TlsLink::kReceiveSpin : kRequestSpin) != AGENT_IO_OK) return false;
      int32_t kind = 0;
      if (frame.getInt32(REMOTE_KEY_LINK, kind)) {
        if (kind == REMOTE_SESSION_END) return true;
        linkLog(link_, "link frame " + std::to_string(kind) + " outside a callback");
        return false;
      }
      if (requestDone) return refuse("request operation outside a session");
      requestDone = true;
      // The host sends its request before it reads our refusal.
      if (!session) continue;
      if (!runRequest(*session, frame)) return false;
    }
  }

  bool runRequest(const AgentSession& session, const AgentMessage& request) {
    int32_t code = 0;
    const AgentOperation* op = request.getInt32(AGENT_KEY_OP, code) ? agentOperation(code) : nullptr;
    if (op == nullptr || code == AGENT_OP_SESSION_REQUEST)
      return refuse(op ? "second session request in a session" : "unknown operation " + std::to_string(code));
    AgentRequestArgs args;
    if (const char* bad = agentGetRequest(*op, request, args))
      return refuse(std::string("malformed ") + op->name + " request: " + bad);
    LinkCall call(link_, session, args, requester_);
    AgentReplyArgs answer;
    if (holders_) holders_->working(session, agentOperationWord(op->code, args), args.apIds);
    try {
      agentRunOperation(handler_, op->code, call, args, answer);
    } catch (const std::exception& e) {
      if (holders_) holders_->idle(session);
      return handlerFailed(e.what());
    } catch (...) {
      if (holders_) holders_->idle(session);
      return handlerFailed(nullptr);
    }
    if (holders_) holders_->idle(session);
    std::string change = agentChangeText(op->code, args);
    if (!change.empty())
      TAVO_LOG(TAVO_CLASS_TRACE, 0, "remote agent: domain %c: %s requested by host %s: %s",
               tavoDomainLetter(session.domain), change, link_.peer(), agentResultText(answer.result));
    answer.errstring = call.errorText();
    AgentMessage reply;
    agentPutReply(*op, answer, reply);
    int rc = link_.send(reply);
    if (rc == AGENT_IO_MALFORMED) return refuse("reply too large for one frame");
    return rc == AGENT_IO_OK;
  }

  // The host learns of a broken order from the result; the link closes.
  bool refuse(const std::string& what) {
    TAVO_LOG(TAVO_CLASS_WARNING, TAVO_AGENT_PROTOCOL_ERROR, "remote agent: host %s: %s", link_.peer(), what);
    AgentMessage refusal;
    refusal.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_PROTOCOL_ERROR);
    link_.send(refusal);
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
  static constexpr std::chrono::microseconds kRequestSpin{500};

  TlsLink& link_;
  AgentHandler& handler_;
  AgentSessions& sessions_;
  AgentHolders* holders_;
  std::string via_;              // the host, as the sessions list names it
  const std::string requester_;  // this daemon's user, as its agent socket would name it
};

}  // namespace

void remoteServePlatform(TlsLink& link, AgentHandler& handler, AgentSessions& sessions, AgentHolders* holders) {
  Bridge(link, handler, sessions, holders).serve();
}

}  // namespace tavo
