// Whole requests per second: rapcm_change_state with one confirm and two
// messages, through the agent protocol to an AgentServer in this process
// whose handler makes those callbacks. Once on one domain, and from 18
// threads at once, one per domain. No baseline: the figure is reported.

#include <atomic>

#include <benchmark/benchmark.h>

#include <tavo/rapcm.h>
#include "agent/AgentServer.h"
#include "bench/bench_support.h"
#include "bench/small_handler.h"

using namespace tavo;

namespace {

using bench::SmallHandler;

struct Agent {
  SmallHandler handler;
  AgentServer server{handler};
  bool started;
  Agent() {
    bench::runtimeRoot();
    started = server.start().ok();
  }
};

struct Caller {
  std::atomic<int> messages{0};
  static int confirm(void*, const char*) { return 1; }
  static int message(void* self, const char*) {
    static_cast<Caller*>(self)->messages.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

void full_request(benchmark::State& state) {
  static Agent agent;
  if (!agent.started) {
    state.SkipWithError("agent did not start");
    return;
  }
  const unsigned domain = unsigned(state.thread_index()) % TAVO_NUM_DOMAINS;
  Caller caller;
  rapcm_confirm confirm = {Caller::confirm, &caller};
  rapcm_msg msg = {Caller::message, &caller};
  char name[] = "SB3";
  char* ids[] = {name};
  for (auto _ : state) {
    rapcm_err_t rc = rapcm_change_state(domain, RAPCM_CMD_CONFIGURE, RAPCM_BOARD_ID_NAME, 1, ids, nullptr, &confirm,
                                        &msg, nullptr, 0, 0, 0);
    if (rc != RAPCM_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (caller.messages.load() != 2 * int(state.iterations())) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(full_request)->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(full_request)->Threads(int(TAVO_NUM_DOMAINS))->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
