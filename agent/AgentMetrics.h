#ifndef AGENT_METRICS_H
#define AGENT_METRICS_H

// What an agent counts for the people watching it: requests by operation
// and result with their durations, and the sessions held per domain. The
// serving threads update relaxed atomics only, so counting never waits for
// a reader and a reader (a scrape) never waits for an operation.
// AgentMeteredHandler does the counting in front of the real handler.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <tavo/TavoPaths.h>
#include "agent/AgentHandler.h"
#include "agent/AgentListener.h"
#include "agent/MetricsText.h"

namespace tavo {

class AgentMetrics {
 public:
  enum Op {
    kConnect,
    kDisconnect,
    kConfigure,
    kUnconfigure,
    kChangeState,  // a command of no other name
    kPrivateFunc,
    kTest,
    kList,
    kHelp,
    kApIdCmp,
    kRiInit,
    kSession,
    kOps
  };
  enum Result { kOk, kNack, kInval, kBusy, kNotSupp, kError, kInsufficient, kRefused, kOther, kResults };
  // Upper bounds in seconds: a list takes a few hundred microseconds, a
  // configure waiting for a person's confirm minutes.
  static constexpr double kBounds[] = {0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3,
                                       1,      3,      10,    30,    100,  300,  1000};
  static constexpr size_t kBuckets = sizeof kBounds / sizeof kBounds[0] + 1;

  static Op changeStateOp(rapcm_cmd_t cmd);
  // The label of an agent result (rapcm_err_t); a message identifier or
  // other status is "other".
  static Result result(int status);

  void count(Op op, Result result, std::chrono::steady_clock::duration took);
  void sessionHeld(unsigned domain);
  void sessionGone(unsigned domain);
  // A board event at the HKB door was answered with status (0 acknowledged).
  void boardEvent(int status);

  // Appends tavo_requests_total, tavo_request_duration_seconds, the
  // sessions per domain and the board events.
  void write(MetricsText& out) const;

 private:
  std::atomic<uint64_t> requests_[kOps][kResults] = {};
  std::atomic<uint64_t> buckets_[kOps][kBuckets] = {};
  std::atomic<uint64_t> nanos_[kOps] = {};
  std::atomic<int> sessions_[TAVO_NUM_DOMAINS] = {};
  std::atomic<uint64_t> eventsAcked_{0};
  std::atomic<uint64_t> eventsRefused_{0};
};

// The connection families for each listener of a kind ("agent", "hkb",
// "remote"), each family once.
using AgentConnectionKinds = std::vector<std::pair<const char*, AgentListenerCounts>>;
void agentWriteConnections(MetricsText& out, const AgentConnectionKinds& kinds);

// Passes every call on to inner, counting it in metrics on the way back.
class AgentMeteredHandler : public AgentHandler {
 public:
  AgentMeteredHandler(AgentHandler& inner, AgentMetrics& metrics) : inner_(inner), metrics_(metrics) {}

  int sessionRequest(const AgentSession& session, const std::string& locale) override;
  void sessionAnswered(const AgentSession& session) override { inner_.sessionAnswered(session); }
  void sessionEnded(const AgentSession& session) override;
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds, const AgentText& options,
                           int flags, long lval, int ival) override;
  rapcm_err_t private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                           const AgentText& options, int flags) override;
  rapcm_err_t test(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override;
  rapcm_err_t list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, const AgentText& listopts,
                       int flags, std::vector<rapcm_list_data>& list) override;
  rapcm_err_t help(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override;
  int ap_id_cmp(AgentRequest& call, const AgentText& ap_id1, const AgentText& ap_id2) override;
  int ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) override;
  AgentEventHub* eventHub() override { return inner_.eventHub(); }

 private:
  AgentHandler& inner_;
  AgentMetrics& metrics_;
};

}  // namespace tavo

#endif
