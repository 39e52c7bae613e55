#ifndef AGENT_CALLBACK_RELAY_H
#define AGENT_CALLBACK_RELAY_H

// The AgentRequest of one request: forwards the handler's callbacks to the
// requesting program through a RapcmCallbackProxy connected to the session's
// callback server. The proxy is made at the first callback and closed with
// this object, when the request is done.

#include <memory>
#include <optional>
#include <string>

#include "AgentHandler.h"
#include <tavo/RapcmCallbackProxy.h>

class AgentCallbackRelay : public AgentRequest {
 public:
  // Takes the record words and the errstring flag from request; false from
  // valid() when they are malformed.
  AgentCallbackRelay(const AgentSession& session, const AgentMessage& request);
  ~AgentCallbackRelay() override;

  bool valid() const { return valid_; }
  // The request as it arrived, for a handler that relays it whole.
  const AgentMessage& request() const { return request_; }
  const AgentText& errorText() const { return errorText_; }

  const AgentSession& session() const override { return session_; }
  bool hasConfirm() const override { return hasConfirm_; }
  bool hasMessage() const override { return hasMessage_; }
  int callConfirm(const char* text, int* answer) override;
  int callMessage(const char* text) override;
  bool errstringGiven() const override { return errstringGiven_; }
  void setErrorText(const std::string& text) override { errorText_ = text; }

 private:
  // The connected proxy, or null with status set.
  RapcmCallbackProxy* proxy(int& status);

  AgentSession session_;
  const AgentMessage& request_;
  bool valid_;
  bool hasConfirm_, hasMessage_, errstringGiven_;
  uint32_t confirmWords_[2], messageWords_[2];
  AgentText errorText_;
  std::unique_ptr<RapcmCallbackProxy> proxy_;
  int proxyStatus_;  // why the proxy could not be made; not retried
};

#endif
