#include "remote/RemoteRelay.h"

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

#include <algorithm>
#include <chrono>

#include "agent/AgentCallbackRelay.h"
#include "agent/AgentSubscription.h"
#include "base/Threads.h"
#include "plugin/platform/KelvoEventWire.h"
#include "remote/RemoteProtocol.h"
#include "remote/RemoteUse.h"

namespace tavo {

namespace {

std::string domainText(unsigned domain) { return std::string(", domain id = ") + tavoDomainLetter(domain); }

// Logs and hands back the status, so that callers can return it directly.
int protocolError(const std::string& peer, const std::string& what) {
  TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR, "remote agent " + peer + ": " + what);
  return TAVO_AGENT_PROTOCOL_ERROR;
}

}  // namespace

RemoteRelay::RemoteRelay(RemoteConnector& connector) : connector_(connector) {}

RemoteRelay::~RemoteRelay() {
  {
    TavoMutexLock lock(eventsMu_);
    stopping_ = true;
    if (eventsLink_) eventsLink_->abort();
  }
  eventsWake_.notifyAll();
  if (events_.joinable()) events_.join();
}

AgentEventHub* RemoteRelay::eventHub() {
  TavoMutexLock lock(eventsMu_);
  if (!events_.joinable() && !stopping_ && !startThread(events_, [this] { relayEvents(); }).ok())
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: cannot start the events thread", connector_.where());
  // The first subscriber waits for the platform's subscription (one
  // handshake allowance at most), so that no event after its own is missed
  // while the platform is reachable.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connector_.handshakeMs());
  while (events_.joinable() && !stopping_ && !subscribed_ && !firstTryDone_)
    if (!eventsWake_.waitUntil(eventsMu_, until)) break;
  return &hub_;
}

void RemoteRelay::relayEvents() {
  // Pauses between tries while the platform is out of reach.
  constexpr std::chrono::milliseconds kFirstPause(200), kLongestPause(5000);
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    {
      TavoMutexLock lock(eventsMu_);
      if (stopping_) return;
    }
    const int64_t serial = connector_.nextSerial();
    AgentMessage subscribe;
    subscribe.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
    subscribe.putInt32(AGENT_KEY_DOMAIN, -1);
    subscribe.putInt64(REMOTE_KEY_SERIAL, serial);
    std::string why;
    std::unique_ptr<TlsLink> link = connector_.reopen(
        {&subscribe}, std::chrono::steady_clock::now() + std::chrono::milliseconds(connector_.handshakeMs()), why);
    if (link) {
      {
        TavoMutexLock lock(eventsMu_);
        if (stopping_) return;
        eventsLink_ = link.get();
      }
      readEvents(*link, serial);
      {
        TavoMutexLock lock(eventsMu_);
        eventsLink_ = nullptr;
        subscribed_ = false;
      }
      why = link->failure();
      link.reset();
      pause = kFirstPause;
    }
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: events: %s; subscribing again in %d ms", connector_.where(), why,
             int(pause.count()));
    TavoMutexLock lock(eventsMu_);
    firstTryDone_ = true;
    eventsWake_.notifyAll();
    auto until = std::chrono::steady_clock::now() + pause;
    while (!stopping_)
      if (!eventsWake_.waitUntil(eventsMu_, until)) break;
    pause = std::min(pause * 2, kLongestPause);
  }
}

void RemoteRelay::readEvents(TlsLink& link, int64_t serial) {
  AgentMessage reply;
  int32_t result = -1;
  if (recvOf(link, serial, reply) != AGENT_IO_OK) return;
  if (!reply.getInt32(AGENT_KEY_RESULT, result) || result != 0) {
    link.abort();
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: the platform refused the subscription (status %d)", link.peer(),
             int(result));
    return;
  }
  {
    TavoMutexLock lock(eventsMu_);
    subscribed_ = firstTryDone_ = true;
  }
  eventsWake_.notifyAll();
  for (;;) {
    AgentMessage m;
    if (recvOf(link, serial, m) != AGENT_IO_OK) return;
    AgentEvent e;
    int64_t dropped = 0;
    bool whole = agentGetEvent(m, e, dropped);
    if (whole && e.kind == "dropped") {
      // The platform's queue for this relay overflowed; the host's own
      // subscribers hear of their own drops from the hub.
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: %s platform events dropped before they reached the host",
               link.peer(), std::to_string(dropped));
      continue;
    }
    if (!whole) {
      link.abort();
      protocolError(link.peer(), "an event frame that is not one");
      return;
    }
    hub_.publish(e);
  }
}

AgentMessage RemoteRelay::sessionFrame(const AgentSession& session, const Relayed& r) const {
  AgentMessage request;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SESSION_REQUEST);
  request.putUint32(AGENT_KEY_DOMAIN, session.domain);
  request.putText(AGENT_KEY_LOCALE, r.locale.c_str());
  request.putText(REMOTE_KEY_HOST, connector_.instance().c_str());
  request.putInt64(REMOTE_KEY_SERIAL, r.serial);
  return request;
}

int RemoteRelay::recvOf(TlsLink& link, int64_t serial, AgentMessage& frame) {
  return remoteRecvOf(link, serial, frame, "remote agent ");
}

int RemoteRelay::sessionRequest(const AgentSession& session, const std::string& locale) {
  auto r = std::make_unique<Relayed>();
  r->locale = locale;
  r->serial = connector_.nextSerial();
  TavoMutexLock lock(mu_);
  links_[Key(session.domain, session.session)] = std::move(r);
  return 0;
}

int RemoteRelay::readGrant(Relayed& r) {
  AgentMessage reply;
  int32_t result = 0;
  if (recvOf(*r.link, r.serial, reply) != AGENT_IO_OK) return kLinkDown;
  if (reply.getInt32(AGENT_KEY_RESULT, result)) {
    r.granted = result;
  } else {
    r.link->abort();  // out of step: never kept
    r.granted = protocolError(r.link->peer(), "session reply without a result");
  }
  return *r.granted;
}

void RemoteRelay::sessionEnded(const AgentSession& session) {
  std::unique_ptr<Relayed> r;
  {
    TavoMutexLock lock(mu_);
    auto it = links_.find(Key(session.domain, session.session));
    if (it == links_.end()) return;
    r = std::move(it->second);
    links_.erase(it);
  }
  // Its link, if any, went back when its request ended.
}

RemoteRelay::Relayed* RemoteRelay::relayedOf(const AgentSession& session) {
  TavoMutexLock lock(mu_);
  auto it = links_.find(Key(session.domain, session.session));
  return it == links_.end() ? nullptr : it->second.get();
}

int RemoteRelay::lost(const std::string& peer, const std::string& why, const AgentSession& session) {
  TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST, "remote agent " + peer + ": " + why + domainText(session.domain));
  return TAVO_AGENT_CONNECTION_LOST;
}

int RemoteRelay::answerCallback(TlsLink& link, const Relayed& r, AgentRequest& call, int32_t kind,
                                const AgentMessage& frame) {
  AgentText text;
  if ((kind != REMOTE_CONFIRM && kind != REMOTE_MESSAGE) || !frame.getText(REMOTE_KEY_TEXT, text)) {
    // The platform's request runs on: this link is out of step for good.
    link.abort();
    return protocolError(link.peer(), "link frame " + std::to_string(kind) + " inside a request");
  }
  const char* t = text ? text->c_str() : nullptr;
  int answer = 0;
  int status = kind == REMOTE_CONFIRM ? call.callConfirm(t, &answer) : call.callMessage(t);
  AgentMessage reply;
  reply.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
  reply.putInt64(REMOTE_KEY_SERIAL, r.serial);
  reply.putInt32(REMOTE_KEY_STATUS, status);
  reply.putInt32(REMOTE_KEY_ANSWER, answer);
  return link.send(reply) == AGENT_IO_OK ? 0 : kLinkDown;
}

int RemoteRelay::attempt(Relayed& r, const AgentOperation& op, AgentRequest& call, AgentReplyArgs& reply) {
  TlsLink& link = *r.link;
  if (!r.granted && readGrant(r) == kLinkDown) return kLinkDown;
  if (*r.granted) return *r.granted;
  for (;;) {
    AgentMessage frame;
    if (recvOf(link, r.serial, frame) != AGENT_IO_OK) return kLinkDown;
    int32_t kind = 0;
    if (frame.getInt32(REMOTE_KEY_LINK, kind)) {
      if (int rc = answerCallback(link, r, call, kind, frame)) return rc;
      continue;
    }
    if (const char* bad = agentGetReply(op, frame, reply)) {
      link.abort();
      return protocolError(link.peer(), std::string("malformed ") + op.name + " reply: " + bad);
    }
    if (reply.errstring) call.setErrorText(*reply.errstring);
    return 0;
  }
}

int RemoteRelay::forward(AgentOp code, AgentRequest& call, AgentReplyArgs& reply) {
  auto* relay = dynamic_cast<AgentCallbackRelay*>(&call);
  const AgentOperation* op = agentOperation(code);
  Relayed* r = relayedOf(call.session());
  if (relay == nullptr || op == nullptr || r == nullptr)
    return protocolError(connector_.where(), "request outside a relayed session");
  const AgentSession& session = call.session();
  // The same request as arrived, as the platform's agent expects it, named
  // by the use's serial, right behind the session request: the platform
  // reads both at one wake-up.
  AgentMessage request;
  agentPutRequest(*op, relay->args(), request);
  request.putInt64(REMOTE_KEY_SERIAL, r->serial);
  const AgentMessage sessionRequest = sessionFrame(session, *r);
  const TlsFrames use{&sessionRequest, &request};
  bool reused = false;
  r->link = connector_.open(use, reused);
  if (!r->link) return TAVO_AGENT_UNREACHABLE;
  std::chrono::steady_clock::time_point retryBy;
  for (;;) {
    int rc = attempt(*r, *op, call, reply);
    if (rc != kLinkDown) {
      // The use ended with the reply or the platform's refusal: the link is
      // ready for the next before our caller has the result. One that broke
      // the protocol is found unclean and closed.
      connector_.giveBack(std::move(r->link));
      return rc;
    }
    // The platform may have run it: it is asked again under the same
    // serial, which the platform answers with the first run's reply.
    std::string peer = r->link->peer(), why = r->link->failure();
    r->link.reset();
    r->granted.reset();
    auto now = std::chrono::steady_clock::now();
    if (retryBy == std::chrono::steady_clock::time_point()) {
      retryBy = now + std::chrono::milliseconds(connector_.handshakeMs());
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: %s; asking again on a new link", peer, why);
    }
    std::string failed;
    if (now < retryBy) r->link = connector_.reopen(use, retryBy, failed);
    if (!r->link) return lost(peer, why + (failed.empty() ? "" : "; " + failed), session);
  }
}

// Folds both outcomes into one number: a failure to relay comes back in place of the platform's
// result, which is used only when a reply arrived.
int RemoteRelay::forwardSimple(AgentOp code, AgentRequest& call) {
  AgentReplyArgs reply;
  int rc = forward(code, call, reply);
  return rc != 0 ? rc : reply.result;
}

rapcm_err_t RemoteRelay::change_state(AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                                      int) {
  return forwardSimple(AGENT_OP_CHANGE_STATE, call);
}

rapcm_err_t RemoteRelay::private_func(AgentRequest& call, const AgentText&, const AgentApIds&, const AgentText&, int) {
  return forwardSimple(AGENT_OP_PRIVATE_FUNC, call);
}

rapcm_err_t RemoteRelay::test(AgentRequest& call, const AgentApIds&, const AgentText&, int) {
  return forwardSimple(AGENT_OP_TEST, call);
}

rapcm_err_t RemoteRelay::help(AgentRequest& call, const AgentApIds&, const AgentText&, int) {
  return forwardSimple(AGENT_OP_HELP, call);
}

int RemoteRelay::ap_id_cmp(AgentRequest& call, const AgentText&, const AgentText&) {
  return forwardSimple(AGENT_OP_AP_ID_CMP, call);
}

rapcm_err_t RemoteRelay::list_ext(AgentRequest& call, const AgentApIds&, const AgentText&, const AgentText&, int,
                                  std::vector<rapcm_list_data>& list) {
  AgentReplyArgs reply;
  if (int rc = forward(AGENT_OP_LIST_EXT, call, reply)) return rc;
  // Handed over whatever the result says; if no reply came, list is left as it was.
  list = std::move(reply.list);
  return reply.result;
}

int RemoteRelay::ri_init(AgentRequest& call, const AgentApIds&, int, std::vector<char>& packed) {
  AgentReplyArgs reply;
  if (int rc = forward(AGENT_OP_RI_INIT, call, reply)) return rc;
  packed = std::move(reply.packed);
  return reply.result;
}

int RemoteRelay::hkbEvent(const KelvoEventFrame& event) {
  KelvoEventRecord_t record;
  event.toRecord(record);
  const int64_t serial = connector_.nextSerial();
  AgentMessage frame;
  frame.putInt32(REMOTE_KEY_LINK, REMOTE_HKB_EVENT);
  frame.putInt64(REMOTE_KEY_SERIAL, serial);
  frame.putBytes(REMOTE_KEY_EVENT, &record, sizeof record);
  // Not tried again on another link: the platform may have posted it.
  bool reused = false;
  std::unique_ptr<TlsLink> link = connector_.open({&frame}, reused);
  if (!link) return KELVO_SEND_NO_SERVICE;
  AgentMessage answer;
  int32_t kind = 0, status = 0;
  if (recvOf(*link, serial, answer) != AGENT_IO_OK) {
    TAVO_LOG_FAILURE(TAVO_SEND_EVENT_TO_HKB_FAILED, "remote agent " + link->peer(), event.eventText(), KELVO_SEND_LOST);
    return KELVO_SEND_LOST;
  }
  if (!answer.getInt32(REMOTE_KEY_LINK, kind) || kind != REMOTE_ANSWER || !answer.getInt32(REMOTE_KEY_STATUS, status)) {
    protocolError(link->peer(), "a board event answer that is not one");
    return KELVO_SEND_LOST;
  }
  connector_.giveBack(std::move(link));
  return status;
}

}  // namespace tavo
