#include "remote/RemoteRelay.h"

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

#include "agent/AgentCallbackRelay.h"
#include "plugin/platform/KelvoEventWire.h"
#include "remote/RemoteProtocol.h"

namespace tavo {

namespace {

std::string domainText(unsigned domain) { return std::string(", domain id = ") + tavoDomainLetter(domain); }

int protocolError(const std::string& peer, const std::string& what) {
  TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR, "remote agent " + peer + ": " + what);
  return TAVO_AGENT_PROTOCOL_ERROR;
}

}  // namespace

RemoteRelay::RemoteRelay(RemoteConnector& connector) : connector_(connector) {}

RemoteRelay::~RemoteRelay() = default;

namespace {

AgentMessage sessionFrame(const AgentSession& session, const std::string& locale) {
  AgentMessage request;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SESSION_REQUEST);
  request.putUint32(AGENT_KEY_DOMAIN, session.domain);
  request.putText(AGENT_KEY_LOCALE, locale.c_str());
  return request;
}

}  // namespace

int RemoteRelay::sessionRequest(const AgentSession& session, const std::string& locale) {
  auto r = std::make_unique<Relayed>();
  r->locale = locale;
  std::lock_guard<std::mutex> lock(mu_);
  links_[Key(session.domain, session.session)] = std::move(r);
  return 0;
}

void RemoteRelay::sessionAnswered(const AgentSession& session) {
  // The platform grants a session of its own (ours stays the host's),
  // asked once our caller has its answer and sets up meanwhile.
  Relayed* r = relayedOf(session);
  if (r == nullptr) return;
  r->link = connector_.open(sessionFrame(session, r->locale), r->reused);
  if (!r->link) r->granted = TAVO_AGENT_UNREACHABLE;
}

int RemoteRelay::granted(Relayed& r, const AgentSession& session) {
  if (!r.link && !r.granted) r.granted = TAVO_AGENT_UNREACHABLE;
  while (!r.granted) {
    AgentMessage reply;
    int32_t result = 0;
    if (r.link->recv(reply) == AGENT_IO_OK) {
      if (reply.getInt32(AGENT_KEY_RESULT, result)) {
        r.granted = result;
      } else {
        r.link->abort();  // out of step: never reused
        r.granted = protocolError(r.link->peer(), "session reply without a result");
      }
    } else if (!r.reused) {
      r.granted = lost(*r.link, session);
    } else {
      r.link = connector_.open(sessionFrame(session, r.locale), r.reused);
      if (!r.link) r.granted = TAVO_AGENT_UNREACHABLE;
    }
  }
  return *r.granted;
}

void RemoteRelay::sessionEnded(const AgentSession& session) {
  std::unique_ptr<Relayed> r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(Key(session.domain, session.session));
    if (it == links_.end()) return;
    r = std::move(it->second);
    links_.erase(it);
  }
  // Its answer is read even when unused, so that the link goes back clean.
  if (r->link) granted(*r, session);
  if (r->link) endOn(std::move(r->link));
}

void RemoteRelay::endOn(std::unique_ptr<TlsLink> link) {
  AgentMessage end;
  end.putInt32(REMOTE_KEY_LINK, REMOTE_SESSION_END);
  link->send(end);
  connector_.giveBack(std::move(link));
}

RemoteRelay::Relayed* RemoteRelay::relayedOf(const AgentSession& session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = links_.find(Key(session.domain, session.session));
  return it == links_.end() ? nullptr : it->second.get();
}

int RemoteRelay::lost(TlsLink& link, const AgentSession& session) {
  TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST,
                   "remote agent " + link.peer() + ": " + link.failure() + domainText(session.domain));
  return TAVO_AGENT_CONNECTION_LOST;
}

int RemoteRelay::answerCallback(TlsLink& link, AgentRequest& call, int32_t kind, const AgentMessage& frame) {
  AgentText text;
  if ((kind != REMOTE_CONFIRM && kind != REMOTE_MESSAGE) || !frame.getText(REMOTE_KEY_TEXT, text))
    return protocolError(link.peer(), "link frame " + std::to_string(kind) + " inside a request");
  const char* t = text ? text->c_str() : nullptr;
  int answer = 0;
  int status = kind == REMOTE_CONFIRM ? call.callConfirm(t, &answer) : call.callMessage(t);
  AgentMessage reply;
  reply.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
  reply.putInt32(REMOTE_KEY_STATUS, status);
  reply.putInt32(REMOTE_KEY_ANSWER, answer);
  return link.send(reply) == AGENT_IO_OK ? 0 : lost(link, call.session());
}

int RemoteRelay::forward(AgentOp code, AgentRequest& call, AgentReplyArgs& reply) {
  auto* relay = dynamic_cast<AgentCallbackRelay*>(&call);
  const AgentOperation* op = agentOperation(code);
  Relayed* r = relayedOf(call.session());
  if (relay == nullptr || op == nullptr || r == nullptr)
    return protocolError(connector_.where(), "request outside a relayed session");
  const AgentSession& session = call.session();
  // The same request as arrived, as the platform's agent expects it. It
  // goes before the platform's answer to the session is read, which has
  // come meanwhile as a rule; a platform that refused drops it.
  AgentMessage request;
  agentPutRequest(*op, relay->args(), request);
  for (TlsLink* sentOn = nullptr;;) {
    if (!r->link || (r->granted && *r->granted)) return granted(*r, session);
    TlsLink* link = r->link.get();
    if (link != sentOn) {
      if (link->send(request) != AGENT_IO_OK && r->granted) return lost(*link, session);
      sentOn = link;
    }
    if (int rc = granted(*r, session)) return rc;
    // A kept link that had gone was replaced: the request goes again.
    if (r->link.get() == sentOn) break;
  }
  TlsLink* link = r->link.get();
  for (;;) {
    AgentMessage frame;
    if (link->recv(frame) != AGENT_IO_OK) return lost(*link, session);
    int32_t kind = 0;
    if (frame.getInt32(REMOTE_KEY_LINK, kind)) {
      if (int rc = answerCallback(*link, call, kind, frame)) return rc;
      continue;
    }
    if (const char* bad = agentGetReply(*op, frame, reply))
      return protocolError(link->peer(), std::string("malformed ") + op->name + " reply: " + bad);
    if (reply.errstring) call.setErrorText(*reply.errstring);
    return 0;
  }
}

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
  AgentMessage frame;
  frame.putInt32(REMOTE_KEY_LINK, REMOTE_HKB_EVENT);
  frame.putBytes(REMOTE_KEY_EVENT, &record, sizeof record);
  // Not tried again on another link: the platform may have posted it.
  bool reused = false;
  std::unique_ptr<TlsLink> link = connector_.open(frame, reused);
  if (!link) return KELVO_SEND_NO_SERVICE;
  AgentMessage answer;
  int32_t kind = 0, status = 0;
  if (link->recv(answer) != AGENT_IO_OK) {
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
