#ifndef BENCH_SMALL_HANDLER_H
#define BENCH_SMALL_HANDLER_H

// The agent of the request benchmarks: a configure that asks one confirm
// and sends two messages, as a real one does, and nothing else; the agent
// server that serves it in the benchmark's process; and the caller that
// answers and counts.

#include <atomic>

#include <tavo/rapcm.h>
#include "agent/AgentHandler.h"
#include "agent/AgentServer.h"
#include "bench/bench_support.h"

namespace bench {

class SmallHandler : public tavo::AgentHandlerBase {
 public:
  rapcm_err_t change_state(tavo::AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int) override {
    int answer = 0;
    if (call.callConfirm("Configure SB3?", &answer) != 0) return RAPCM_ERROR;
    if (call.callMessage("SB3: configuring") != 0 || call.callMessage("SB3: configured") != 0) return RAPCM_ERROR;
    return answer == 1 ? RAPCM_OK : RAPCM_NACK;
  }
};

// SmallHandler served in this process, on the benchmarks' runtime root.
struct SmallAgent {
  SmallHandler handler;
  tavo::AgentServer server{handler};
  bool started;
  SmallAgent() {
    runtimeRoot();
    started = server.start().ok();
  }
};

// A caller of change_state on SB3 that answers every confirm yes and
// counts the messages.
struct Sb3Caller {
  std::atomic<int> messages{0};
  rapcm_confirm confirm = {[](void*, const char*) { return 1; }, nullptr};
  rapcm_msg msg = {[](void* n, const char*) {
                     static_cast<std::atomic<int>*>(n)->fetch_add(1, std::memory_order_relaxed);
                     return 0;
                   },
                   &messages};
  char name[4] = "SB3";
  char* ids[1] = {name};
  rapcm_err_t change(unsigned domain, rapcm_cmd_t cmd, int ival = 0, int idType = RAPCM_BOARD_ID_NAME) {
    return rapcm_change_state(domain, cmd, idType, 1, ids, nullptr, &confirm, &msg, nullptr, 0, 0, ival);
  }
};

}  // namespace bench

#endif
