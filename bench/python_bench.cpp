// tavo.change_state from Python against the same request from C, in one
// process and one run: rapcm_change_state with one confirm and two
// messages, through the agent protocol to an AgentServer in this process.
// The Python side is the module as a program uses it (domain and name
// checked, a Python confirm and message callable, the interpreter lock let
// go while the request waits and taken back by the callback thread for
// each callback).

#include <pybind11/embed.h>

#include <stdlib.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include <tavo/rapcm.h>
#include "agent/AgentServer.h"
#include "bench/bench_support.h"
#include "bench/small_handler.h"

namespace py = pybind11;
using namespace tavo;

namespace {

struct Agent : bench::SmallAgent {
  // The module takes its root as rapcm does: from TAVO_RUNTIME_DIR.
  Agent() { setenv("TAVO_RUNTIME_DIR", bench::runtimeRoot().c_str(), 1); }
};

Agent& agent() {
  static Agent a;
  return a;
}

// The interpreter for the whole run, with tavo imported from the build.
struct Python {
  py::scoped_interpreter interpreter;
  py::object request;
  Python() {
    py::module_::import("sys").attr("path").attr("insert")(0, TAVO_PYTHON_DIR);
    py::dict scope;
    py::exec(R"(
import tavo
messages = []
def request():
    del messages[:]
    tavo.change_state(3, "SB3", "configure", confirm=lambda text: True, message=messages.append)
    if len(messages) != 2:
        raise RuntimeError("messages lost")
)",
             scope);
    request = scope["request"];
  }
};

Python& python() {
  static Python p;
  return p;
}

void change_state_c(benchmark::State& state) {
  if (!agent().started) {
    state.SkipWithError("agent did not start");
    return;
  }
  bench::Sb3Caller caller;
  for (auto _ : state) {
    if (caller.change(3, RAPCM_CMD_CONFIGURE, 0, RAPCM_BOARD_ID_LOGICAL) != RAPCM_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (caller.messages.load() != 2 * int(state.iterations())) state.SkipWithError("messages lost");
}

void change_state_python(benchmark::State& state) {
  if (!agent().started) {
    state.SkipWithError("agent did not start");
    return;
  }
  Python& p = python();
  py::gil_scoped_acquire gil;
  for (auto _ : state) {
    try {
      p.request();
    } catch (py::error_already_set& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

}  // namespace

BENCHMARK(change_state_c)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(change_state_python)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  agent();
  {
    Python& p = python();
    (void)p;
  }
  // The interpreter lock is taken by each benchmark that needs it.
  py::gil_scoped_release released;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
