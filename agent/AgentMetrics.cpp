/*
 * Counts agent requests, their durations, held sessions and board events in atomics, and writes
 * them out as metric families. The AgentMeteredHandler methods that are metered put a Timed around
 * the inner call, and its destructor hands operation, result and elapsed time to count(). write()
 * later loads the same counters without a lock, so one page can show a request whose duration is
 * not yet added. agentWriteConnections keeps no state and only formats the figures it is given.
 */
#include "agent/AgentMetrics.h"

#include <vector>

namespace tavo {

namespace {

// Indexed by Op, so the order must follow the enum. An operation added there without a name here
// leaves a null pointer at the end of the table, which write() would use as a label.
const char* const kOpNames[AgentMetrics::kOps] = {"connect",      "disconnect",   "configure", "unconfigure",
                                                  "change_state", "private_func", "test",      "list",
                                                  "help",         "ap_id_cmp",    "ri_init",   "session"};
// Indexed by Result, in the order of that enum, under the same rule.
const char* const kResultNames[AgentMetrics::kResults] = {
    "ok", "nack", "inval", "busy", "notsupp", "error", "insufficient_condition", "refused", "other"};

// Enough because each counter stands alone: no reader infers from one value that another has been
// written.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::string domainLabel(unsigned d) { return std::string(1, tavoDomainLetter(d)); }

// Timer for one call: counted when it goes out of scope with the result
// the call set.
class Timed {
 public:
  Timed(AgentMetrics& metrics, AgentMetrics::Op op) : metrics_(metrics), op_(op) {}
  // Runs on a normal return and on unwinding alike, so a call that throws is still counted with
  // its duration.
  ~Timed() { metrics_.count(op_, result, std::chrono::steady_clock::now() - start_); }
  AgentMetrics::Result result = AgentMetrics::kOther;

 private:
  AgentMetrics& metrics_;
  AgentMetrics::Op op_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A request counted by its result: kOther when the handler throws.
template <typename Run>
rapcm_err_t metered(AgentMetrics& metrics, AgentMetrics::Op op, Run run) {
  // Declared before run() so the clock covers the whole call. t is destroyed after rc has been
  // taken as the return value, by which time its result is set.
  Timed t(metrics, op);
  rapcm_err_t rc = run();
  t.result = AgentMetrics::result(rc);
  return rc;
}

}  // namespace

// Before C++17 a static constexpr array needs this definition as soon as it is bound to a
// reference, as std::begin does in write().
constexpr double AgentMetrics::kBounds[];

// Gives the four commands with a label of their own that label; the rest share kChangeState, which
// keeps the set of label values fixed.
AgentMetrics::Op AgentMetrics::changeStateOp(rapcm_cmd_t cmd) {
  switch (cmd) {
    case RAPCM_CMD_CONNECT:
      return kConnect;
    case RAPCM_CMD_DISCONNECT:
      return kDisconnect;
    case RAPCM_CMD_CONFIGURE:
      return kConfigure;
    case RAPCM_CMD_UNCONFIGURE:
      return kUnconfigure;
    default:
      return kChangeState;
  }
}

// Never yields kRefused: that result is set by sessionRequest alone, whose status is not an
// rapcm_err_t.
AgentMetrics::Result AgentMetrics::result(int status) {
  switch (status) {
    case RAPCM_OK:
      return kOk;
    case RAPCM_NACK:
      return kNack;
    case RAPCM_INVAL:
      return kInval;
    case RAPCM_BUSY:
      return kBusy;
    case RAPCM_NOTSUPP:
      return kNotSupp;
    case RAPCM_ERROR:
      return kError;
    case RAPCM_INSUFFICIENT_CONDITION:
      return kInsufficient;
    default:
      return kOther;
  }
}

// op and result index the arrays unchecked, so they must be real values, not the kOps or kResults
// end markers.
void AgentMetrics::count(Op op, Result result, std::chrono::steady_clock::duration took) {
  requests_[op][result].fetch_add(1, kRelaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the duration. 0.002 s passes 0.0001, 0.0003 and 0.001 and
  // stops at 0.003, so b is 3; exactly 0.003 s lands there too. 2000 s passes all 15 bounds and
  // ends at b = 15, the bucket without an upper bound. Only that one bucket is raised, so the
  // stored counts are not cumulative.
  size_t b = 0;
  while (b < kBuckets - 1 && seconds > kBounds[b]) ++b;
  buckets_[op][b].fetch_add(1, kRelaxed);
  // The sum is kept in whole nanoseconds so that an integer fetch_add can do it; write() turns it
  // back into seconds.
  nanos_[op].fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), kRelaxed);
}

// A domain out of range is ignored here and in sessionGone alike, so the two stay balanced and
// neither indexes past the array.
void AgentMetrics::sessionHeld(unsigned domain) {
  if (domain < TAVO_NUM_DOMAINS) sessions_[domain].fetch_add(1, kRelaxed);
}

void AgentMetrics::sessionGone(unsigned domain) {
  if (domain < TAVO_NUM_DOMAINS) sessions_[domain].fetch_sub(1, kRelaxed);
}

void AgentMetrics::boardEvent(int status) { (status == 0 ? eventsAcked_ : eventsRefused_).fetch_add(1, kRelaxed); }

void AgentMetrics::write(MetricsText& out) const {
  out.family("tavo_requests_total", "counter", "Agent requests answered, by operation and result.");
  for (size_t op = 0; op < kOps; ++op)
    for (size_t r = 0; r < kResults; ++r) {
      // Loaded once, so the test for zero and the sample written use the same number. The kOk
      // sample appears even at 0, which gives every operation a series before its first call.
      uint64_t n = requests_[op][r].load(kRelaxed);
      // Results an operation never had stay out, so the page stays short.
      if (n != 0 || r == kOk)
        out.sample("tavo_requests_total", {{"operation", kOpNames[op]}, {"result", kResultNames[r]}}, n);
    }
  out.family("tavo_request_duration_seconds", "histogram",
             "Time from an agent request's arrival to its answer, confirms included.");
  const std::vector<double> bounds(std::begin(kBounds), std::end(kBounds));
  for (size_t op = 0; op < kOps; ++op) {
    // One entry longer than bounds: the last holds the calls that took more than 1000 s. The sum
    // passed along is in seconds, so 1500000000 ns becomes 1.5.
    std::vector<uint64_t> counts(kBuckets);
    for (size_t b = 0; b < kBuckets; ++b) counts[b] = buckets_[op][b].load(kRelaxed);
    out.histogram("tavo_request_duration_seconds", {{"operation", kOpNames[op]}}, bounds, counts,
                  double(nanos_[op].load(kRelaxed)) / 1e9);
  }
  out.family("tavo_sessions_in_use", "gauge", "Agent sessions held, by domain.");
  for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d)
    out.sample("tavo_sessions_in_use", {{"domain", domainLabel(d)}}, uint64_t(sessions_[d].load(kRelaxed)));
  out.family("tavo_sessions_free", "gauge", "Agent sessions still to be granted, by domain.");
  for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d) {
    // Read once so the comparison and the subtraction agree. A count at or above
    // TAVO_SESSIONS_PER_DOMAIN gives 0, since a negative difference would become a huge number in
    // the unsigned cast.
    int used = sessions_[d].load(kRelaxed);
    out.sample("tavo_sessions_free", {{"domain", domainLabel(d)}},
               uint64_t(used >= int(TAVO_SESSIONS_PER_DOMAIN) ? 0 : int(TAVO_SESSIONS_PER_DOMAIN) - used));
  }
  out.family("tavo_board_events_total", "counter", "Board events posted at the HKB door, by answer.");
  out.sample("tavo_board_events_total", {{"result", "acknowledged"}}, eventsAcked_.load(kRelaxed));
  out.sample("tavo_board_events_total", {{"result", "refused"}}, eventsRefused_.load(kRelaxed));
}

// Walks kinds once per family instead of once overall, because the samples of a family have to
// stand together under its header.
void agentWriteConnections(MetricsText& out, const AgentConnectionKinds& kinds) {
  out.family("tavo_connections", "gauge", "Connections being served, by kind.");
  for (const auto& k : kinds) out.sample("tavo_connections", {{"kind", k.first}}, uint64_t(k.second.open));
  out.family("tavo_connections_accepted_total", "counter", "Connections admitted, by kind.");
  for (const auto& k : kinds)
    out.sample("tavo_connections_accepted_total", {{"kind", k.first}}, uint64_t(k.second.accepted));
  out.family("tavo_connections_refused_total", "counter", "Connections refused, by kind and reason.");
  for (const auto& k : kinds)
    for (size_t r = 0; r < kRefusals; ++r)
      out.sample("tavo_connections_refused_total", {{"kind", k.first}, {"reason", agentRefusalName(AgentRefusal(r))}},
                 k.second.refused[r]);
}

// Only a granted session (rc 0) raises the domain's count. sessionEnded lowers it without a check,
// so it must be called once for each granted session and not for a refused one.
int AgentMeteredHandler::sessionRequest(const AgentSession& session, const std::string& locale) {
  Timed t(metrics_, AgentMetrics::kSession);
  int rc = inner_.sessionRequest(session, locale);
  t.result = rc == 0 ? AgentMetrics::kOk : AgentMetrics::kRefused;
  if (rc == 0) metrics_.sessionHeld(session.domain);
  return rc;
}

void AgentMeteredHandler::sessionEnded(const AgentSession& session) {
  inner_.sessionEnded(session);
  metrics_.sessionGone(session.domain);
}

// The lambda may capture by reference because metered() runs it before returning. A
// RAPCM_CMD_CONFIGURE answered with RAPCM_BUSY, for instance, adds one to
// requests_[kConfigure][kBusy], and the caller still gets RAPCM_BUSY.
rapcm_err_t AgentMeteredHandler::change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds,
                                              const AgentText& options, int flags, long lval, int ival) {
  return metered(metrics_, AgentMetrics::changeStateOp(cmd),
                 [&] { return inner_.change_state(call, cmd, apIds, options, flags, lval, ival); });
}

rapcm_err_t AgentMeteredHandler::private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                                              const AgentText& options, int flags) {
  return metered(metrics_, AgentMetrics::kPrivateFunc,
                 [&] { return inner_.private_func(call, function, apIds, options, flags); });
}

rapcm_err_t AgentMeteredHandler::test(AgentRequest& call, const AgentApIds& apIds, const AgentText& options,
                                      int flags) {
  return metered(metrics_, AgentMetrics::kTest, [&] { return inner_.test(call, apIds, options, flags); });
}

rapcm_err_t AgentMeteredHandler::list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& options,
                                          const AgentText& listopts, int flags, std::vector<rapcm_list_data>& list) {
  return metered(metrics_, AgentMetrics::kList,
                 [&] { return inner_.list_ext(call, apIds, options, listopts, flags, list); });
}

rapcm_err_t AgentMeteredHandler::help(AgentRequest& call, const AgentApIds& apIds, const AgentText& options,
                                      int flags) {
  return metered(metrics_, AgentMetrics::kHelp, [&] { return inner_.help(call, apIds, options, flags); });
}

int AgentMeteredHandler::ap_id_cmp(AgentRequest& call, const AgentText& ap_id1, const AgentText& ap_id2) {
  Timed t(metrics_, AgentMetrics::kApIdCmp);
  t.result = AgentMetrics::kOk;  // its value is a comparison, not a result
  return inner_.ap_id_cmp(call, ap_id1, ap_id2);
}

// The status here is a plain int, so it does not go through AgentMetrics::result(): 0 counts as ok
// and any other value as error.
int AgentMeteredHandler::ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) {
  Timed t(metrics_, AgentMetrics::kRiInit);
  int rc = inner_.ri_init(call, apIds, flags, packed);
  t.result = rc == 0 ? AgentMetrics::kOk : AgentMetrics::kError;
  return rc;
}

}  // namespace tavo
