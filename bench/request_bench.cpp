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

void full_request(benchmark::State& state) {
  static bench::SmallAgent agent;
  if (!agent.started) {
    state.SkipWithError("agent did not start");
    return;
  }
  const unsigned domain = unsigned(state.thread_index()) % TAVO_NUM_DOMAINS;
  bench::Sb3Caller caller;
  for (auto _ : state) {
    if (caller.change(domain, RAPCM_CMD_CONFIGURE) != RAPCM_OK) {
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
