#ifndef REMOTE_RELAY_H
#define REMOTE_RELAY_H

// The host's agent when the platform is remote: an AgentHandler for the
// local AgentServer, which grants the session numbers and tokens of the
// host's rendezvous paths, that relays each session over a link of its own
// to the remote agent. The platform is asked for a session when the
// caller's request comes, in one write with it, so that a session costs
// the platform one wake-up and a session never used costs it nothing; a
// platform out of reach or refusing reaches the caller as the result of
// its request. Each request goes as it arrived; the platform's
// confirm and message callbacks come back on the link and go to the
// session's callback server through the request's own callback relay, and
// their answers go back. A link that dies ends the request with
// TAVO_AGENT_CONNECTION_LOST. Board events for the HKB door travel the same
// way, one link each.

#include <limits.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <thread>

#include "agent/AgentEvents.h"
#include "agent/AgentHandler.h"
#include "plugin/platform/AgentOperations.h"
#include "plugin/platform/KelvoEvent.h"
#include "plugin/platform/TavoThreadAnnotations.h"
#include "remote/RemoteConnector.h"

namespace tavo {

class RemoteRelay : public AgentHandler {
 public:
  explicit RemoteRelay(RemoteConnector& connector);
  ~RemoteRelay() override;

  int sessionRequest(const AgentSession& session, const std::string& locale) override;
  void sessionEnded(const AgentSession& session) override;

  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int) override;
  rapcm_err_t private_func(AgentRequest& call, const AgentText&, const AgentApIds&, const AgentText&, int) override;
  rapcm_err_t test(AgentRequest& call, const AgentApIds&, const AgentText&, int) override;
  rapcm_err_t list_ext(AgentRequest& call, const AgentApIds&, const AgentText&, const AgentText&, int,
                       std::vector<rapcm_list_data>& list) override;
  rapcm_err_t help(AgentRequest& call, const AgentApIds&, const AgentText&, int) override;
  int ap_id_cmp(AgentRequest& call, const AgentText&, const AgentText&) override;
  int ri_init(AgentRequest& call, const AgentApIds&, int, std::vector<char>& packed) override;

  // The host's own hub, fed by one subscription to the platform that starts
  // with the first subscriber and lasts while the relay does (tried again
  // while the platform is out of reach).
  AgentEventHub* eventHub() override EXCLUDES(eventsMu_);

  // The HKB service's handler: the platform's answer to the event.
  int hkbEvent(const KelvoEventFrame& event);

 private:
  using Key = std::pair<unsigned, uint32_t>;
  struct Relayed {
    std::unique_ptr<TlsLink> link;  // null once none could be had
    int64_t serial = 0;             // names the use on the link, and its request
    std::optional<int> granted;     // the platform's answer, once read
    std::string locale;
  };
  // What attempt() and its helpers return when the link failed: the
  // request may or may not have reached the platform.
  static constexpr int kLinkDown = INT_MIN;

  AgentMessage sessionFrame(const AgentSession& session, const Relayed& r) const;
  // The next frame of the use serial on link; others are dropped, logged.
  static int recvOf(TlsLink& link, int64_t serial, AgentMessage& frame);
  // The platform's answer to the session's request: 0, its refusal, a
  // protocol error (logged), or kLinkDown.
  int readGrant(Relayed& r);
  // Sends the session request and the call's request for operation code
  // on a link of their own and serves the callbacks until the reply: 0 with the decoded reply (its error text already
  // handed to the call), else a status (logged), and on a failed link it asks again on a new one within the handshake
  // allowance.
  int forward(AgentOp code, AgentRequest& call, AgentReplyArgs& reply);
  // One try of forward() on r's link: its status, or kLinkDown.
  int attempt(Relayed& r, const AgentOperation& op, AgentRequest& call, AgentReplyArgs& reply);
  // forward() for a reply of a result and an error text only.
  int forwardSimple(AgentOp code, AgentRequest& call);
  int answerCallback(TlsLink& link, const Relayed& r, AgentRequest& call, int32_t kind, const AgentMessage& frame);
  int lost(const std::string& peer, const std::string& why, const AgentSession& session);
  Relayed* relayedOf(const AgentSession& session);
  // The events thread: subscribes on a link of its own and publishes what
  // comes into hub_, until stopping_.
  void relayEvents() EXCLUDES(eventsMu_);
  // One subscription's life on link; returns when the link fails.
  void readEvents(TlsLink& link, int64_t serial);

  RemoteConnector& connector_;
  AgentEventHub hub_;
  std::thread events_;
  TavoMutex eventsMu_;
  TavoCondVar eventsWake_;
  bool stopping_ GUARDED_BY(eventsMu_) = false;
  TlsLink* eventsLink_ GUARDED_BY(eventsMu_) = nullptr;  // aborted to stop
  bool subscribed_ GUARDED_BY(eventsMu_) = false;        // the platform's subscription is in place
  bool firstTryDone_ GUARDED_BY(eventsMu_) = false;      // whatever became of it
  TavoMutex mu_;
  // Each entry is used by its session's thread only.
  std::map<Key, std::unique_ptr<Relayed>> links_ GUARDED_BY(mu_);
};

}  // namespace tavo

#endif
