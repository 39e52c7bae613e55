#ifndef TESTS_SCRIPTED_AGENT_H
#define TESTS_SCRIPTED_AGENT_H

// A configuration agent for tests: records every call with its arguments,
// answers as the test told it, and can fire callbacks into the requesting
// program during each request. AgentRuntime runs it behind a real
// AgentServer in a temporary runtime root.
//
//   AgentRuntime rt;                         // root, domain dirs, server
//   rt.agent.setResult("change_state", RAPCM_BUSY);
//   rapcm_change_state(3, ...);              // reaches rt.agent
//   rt.agent.calls()[0].cmd ...

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tavo/TavoPaths.h>
#include "agent/AgentHandler.h"
#include "agent/AgentServer.h"
#include "tests/support/TempRuntimeRoot.h"

using namespace tavo;

// What one request operation saw.
struct AgentCallRecord {
  std::string op;  // "change_state", "private_func", "test", "list_ext", "help", "ap_id_cmp", "ri_init"
  AgentSession session{};
  bool hasConfirm = false;
  bool hasMessage = false;
  bool errstringGiven = false;
  rapcm_cmd_t cmd = 0;
  AgentText function, options, listopts, apId1, apId2;
  AgentApIds apIds;
  int flags = 0;
  long lval = 0;
  int ival = 0;
};

// A callback to fire during every request operation, in order.
struct AgentCallbackStep {
  enum Kind { kConfirm, kMessage } kind;
  AgentText text;
};

// What a fired callback returned.
struct AgentCallbackOutcome {
  AgentCallbackStep::Kind kind;
  int status;
  int answer;  // confirm only; -1 when none came back
};

class ScriptedAgent : public AgentHandler {
 public:
  // Runs inside each request operation after the callbacks, before the
  // answer; may block (for concurrency tests) or throw.
  using Action = std::function<void(AgentRequest& call, const AgentCallRecord& record)>;

  // --- the script; set before the requests run ---
  void setSessionStatus(int status) {
    locked([&] { sessionStatus_ = status; });
  }
  void setResult(const std::string& op, int result) {
    locked([&] { results_[op] = result; });
  }
  void setErrorText(const AgentText& text) {
    locked([&] { errorText_ = text; });
  }
  void setList(const std::vector<rapcm_list_data>& list) {
    locked([&] { list_ = list; });
  }
  void setPacked(const std::vector<char>& packed) {
    locked([&] { packed_ = packed; });
  }
  void setCallbacks(const std::vector<AgentCallbackStep>& steps) {
    locked([&] { steps_ = steps; });
  }
  void setAction(Action action) {
    locked([&] { action_ = std::move(action); });
  }

  // --- what happened ---
  std::vector<AgentCallRecord> calls() { return copy(calls_); }
  std::vector<AgentSession> sessionsGranted() { return copy(granted_); }
  std::vector<AgentSession> sessionsEnded() { return copy(ended_); }
  std::vector<std::string> locales() { return copy(locales_); }
  std::vector<AgentCallbackOutcome> outcomes() { return copy(outcomes_); }

  // Waits until n request operations have started; false on time-out.
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  // --- AgentHandler ---
  int sessionRequest(const AgentSession& session, const std::string& locale) override {
    std::lock_guard<std::mutex> lock(mu_);
    locales_.push_back(locale);
    if (sessionStatus_ == 0) granted_.push_back(session);
    return sessionStatus_;
  }
  void sessionEnded(const AgentSession& session) override {
    std::lock_guard<std::mutex> lock(mu_);
    ended_.push_back(session);
    cv_.notify_all();
  }
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds, const AgentText& options,
                           int flags, long lval, int ival) override {
    AgentCallRecord r = record(call, "change_state");
    r.cmd = cmd;
    r.apIds = apIds;
    r.options = options;
    r.flags = flags;
    r.lval = lval;
    r.ival = ival;
    return run(call, r);
  }
  rapcm_err_t private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                           const AgentText& options, int flags) override {
    AgentCallRecord r = record(call, "private_func");
    r.function = function;
    r.apIds = apIds;
    r.options = options;
    r.flags = flags;
    return run(call, r);
  }
  rapcm_err_t test(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override {
    AgentCallRecord r = record(call, "test");
    r.apIds = apIds;
    r.options = options;
    r.flags = flags;
    return run(call, r);
  }
  rapcm_err_t list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, const AgentText& listopts,
                       int flags, std::vector<rapcm_list_data>& list) override {
    AgentCallRecord r = record(call, "list_ext");
    r.apIds = apIds;
    r.options = options;
    r.listopts = listopts;
    r.flags = flags;
    list = copy(list_);
    return run(call, r);
  }
  rapcm_err_t help(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override {
    AgentCallRecord r = record(call, "help");
    r.apIds = apIds;
    r.options = options;
    r.flags = flags;
    return run(call, r);
  }
  int ap_id_cmp(AgentRequest& call, const AgentText& ap_id1, const AgentText& ap_id2) override {
    AgentCallRecord r = record(call, "ap_id_cmp");
    r.apId1 = ap_id1;
    r.apId2 = ap_id2;
    return run(call, r);
  }
  int ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) override {
    AgentCallRecord r = record(call, "ri_init");
    r.apIds = apIds;
    r.flags = flags;
    packed = copy(packed_);
    return run(call, r);
  }

 private:
  template <typename F>
  void locked(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
  }
  template <typename T>
  T copy(const T& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }

  static AgentCallRecord record(AgentRequest& call, const char* op) {
    AgentCallRecord r;
    r.op = op;
    r.session = call.session();
    r.hasConfirm = call.hasConfirm();
    r.hasMessage = call.hasMessage();
    r.errstringGiven = call.errstringGiven();
    return r;
  }

  int run(AgentRequest& call, const AgentCallRecord& r) {
    std::vector<AgentCallbackStep> steps;
    Action action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(r);
      cv_.notify_all();
      steps = steps_;
      action = action_;
    }
    for (const AgentCallbackStep& step : steps) {
      const char* text = step.text ? step.text->c_str() : nullptr;
      AgentCallbackOutcome out{step.kind, 0, -1};
      if (step.kind == AgentCallbackStep::kConfirm)
        out.status = call.callConfirm(text, &out.answer);
      else
        out.status = call.callMessage(text);
      locked([&] { outcomes_.push_back(out); });
    }
    if (action) action(call, r);
    std::lock_guard<std::mutex> lock(mu_);
    if (errorText_) call.setErrorText(*errorText_);
    auto it = results_.find(r.op);
    return it == results_.end() ? 0 : it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int sessionStatus_ = 0;
  std::map<std::string, int> results_;
  AgentText errorText_;
  std::vector<rapcm_list_data> list_;
  std::vector<char> packed_;
  std::vector<AgentCallbackStep> steps_;
  Action action_;
  std::vector<AgentCallRecord> calls_;
  std::vector<AgentSession> granted_, ended_;
  std::vector<std::string> locales_;
  std::vector<AgentCallbackOutcome> outcomes_;
};

// A temporary runtime root (domain_A.. directories made unless told
// otherwise) with a ScriptedAgent served at its agent socket. Sets the
// process's runtime root: one at a time, before any session runs.
class AgentRuntime {
 public:
  explicit AgentRuntime(bool makeDomainDirs = true, bool startServer = true, const AgentLimits& limits = AgentLimits())
      : root("tavo-agent", {makeDomainDirs}), server(agent, limits) {
    unsetenv("TAVO_AGENT_SOCKET");
    if (startServer) started = server.start().ok();
  }
  ~AgentRuntime() { server.stop(); }
  // All connections closed and their sessions ended, once the server has
  // accepted at least `accepted` since start (a client may close before
  // the server got round to accepting it).
  bool idle(size_t accepted = 0) { return server.waitForConnections(0, std::chrono::seconds(20), accepted); }

  TempRuntimeRoot root;
  ScriptedAgent agent;
  AgentServer server;
  bool started = false;
};

#endif
