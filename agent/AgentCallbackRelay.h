#ifndef AGENT_CALLBACK_RELAY_H
#define AGENT_CALLBACK_RELAY_H

// The AgentRequest of one request: forwards the handler's callbacks to the
// requesting program through a RapcmCallbackProxy connected to the session's
// callback server. The proxy is made at the first callback and closed with
// this object, when the request is done.

#include <memory>
#include <optional>
#include <string>

#include <tavo/RapcmCallbackProxy.h>
#include "agent/AgentHandler.h"
#include "agent/AgentProcessWatch.h"
#include "plugin/platform/AgentOperations.h"

namespace tavo {

class AgentCallbackRelay : public AgentRequest {
 public:
  // Takes the record words and the errstring flag from the decoded request.
  AgentCallbackRelay(const AgentSession& session, const AgentRequestArgs& request);
  ~AgentCallbackRelay() override;

  const AgentText& errorText() const { return errorText_; }
  // The decoded request, for a handler that relays it whole.
  const AgentRequestArgs& args() const { return args_; }

  const AgentSession& session() const override { return session_; }
  bool hasConfirm() const override { return confirm_.present; }
  bool hasMessage() const override { return message_.present; }
  int callConfirm(const char* text, int* answer) override;
  int callMessage(const char* text) override;
  bool errstringGiven() const override { return errstringGiven_; }
  void setErrorText(const std::string& text) override { errorText_ = text; }
  std::string requester() const override { return requester_; }
  void setRequester(const std::string& who) { requester_ = who; }
  // The callback connection is cut when the requester's process exits.
  void setWatch(AgentProcessWatch::Watching* watching) { watching_ = watching; }

 private:
  // The connected proxy, or null with status set.
  RapcmCallbackProxy* proxy(int& status);

  AgentSession session_;
  const AgentRequestArgs& args_;
  AgentRecordWords confirm_, message_;
  bool errstringGiven_;
  AgentText errorText_;
  std::string requester_;
  AgentProcessWatch::Watching* watching_ = nullptr;
  std::unique_ptr<RapcmCallbackProxy> proxy_;
  int proxyStatus_;  // why the proxy could not be made; not retried
};

}  // namespace tavo

#endif
