/*
 * Carries a handler's confirm and message callbacks back to the program that made the request.
 * Both calls go through proxy(), which connects on first use with the session's numbers and keeps
 * either the connection or the status that stopped it. A requester's watch, when one is set,
 * learns of the new connection so that it can cut it.
 */
#include "agent/AgentCallbackRelay.h"

#include <new>

#include <tavo/TavoLog.h>
#include <tavo/rapcm_types.h>
#include "plugin/platform/TavoRendezvous.h"

namespace tavo {

// The session is copied, but args_ only refers to request, so the decoded request must outlive
// this object.
AgentCallbackRelay::AgentCallbackRelay(const AgentSession& session, const AgentRequestArgs& request)
    : session_(session),
      args_(request),
      confirm_(request.confp),
      message_(request.msgp),
      errstringGiven_(request.errstringGiven),
      proxyStatus_(0) {}

AgentCallbackRelay::~AgentCallbackRelay() {
  // Taken back before the proxy closes it, so no reused number is cut.
  if (watching_) watching_->alsoCut(-1);
}

RapcmCallbackProxy* AgentCallbackRelay::proxy(int& status) {
  if (proxy_) return proxy_.get();
  if (proxyStatus_ == 0) {
    try {
      proxy_.reset(new RapcmCallbackProxy(session_.domain, session_.session, session_.randomReq, session_.randomReply));
      if (watching_) watching_->alsoCut(tavoPipeLastOpened());
    } catch (const RapcmCallbackProxyException& e) {
      proxyStatus_ = e.msgId;  // logged by the proxy
    } catch (const std::bad_alloc&) {
      TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "AgentServer: callback proxy");
      proxyStatus_ = MEM_ALLOC_FAILED;
    }
  }
  // Still 0 when the proxy was made; otherwise the status of the one failed attempt, which both
  // callbacks return as their result.
  status = proxyStatus_;
  return proxy_.get();
}

int AgentCallbackRelay::callConfirm(const char* text, int* answer) {
  int status = 0;
  RapcmCallbackProxy* p = proxy(status);
  if (p == nullptr) return status;
  // Rebuilt from the words: the caller's server only compares them with
  // the record it holds.
  rapcm_confirm record = {rapcm_word_routine(confirm_.routine), rapcm_word_ptr(confirm_.appData)};
  confirm_callback_params_t params = {&record, const_cast<char*>(text), 0};
  int rc = p->callConfirm(&params);
  // On failure the caller's answer is left untouched, so rc has to be checked before answer is
  // read.
  if (rc == 0 && answer) *answer = params.response;
  return rc;
}

int AgentCallbackRelay::callMessage(const char* text) {
  int status = 0;
  RapcmCallbackProxy* p = proxy(status);
  if (p == nullptr) return status;
  rapcm_msg record = {rapcm_word_routine(message_.routine), rapcm_word_ptr(message_.appData)};
  msg_callback_params_t params = {&record, const_cast<char*>(text)};
  return p->callMessage(&params);
}

}  // namespace tavo
