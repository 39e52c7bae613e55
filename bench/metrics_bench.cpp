// What watching costs. A scrape of the simulated platform (36 boards, all
// 18 domains' sessions, every request family): the page as the daemon
// writes it, and the whole GET through the HTTP server over loopback. And
// the request of request_bench through the counting handler, alone and
// while a scraper reads the counters every 100 ms, so that the two figures
// of one run show what a scraper costs a request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <tavo/rapcm.h>
#include "agent/AgentMetrics.h"
#include "agent/AgentServer.h"
#include "bench/bench_support.h"
#include "bench/small_handler.h"
#include "daemon/metrics_server.h"
#include "daemon/process_metrics.h"
#include "sim/SimService.h"

using namespace tavo;

namespace {

struct Platform {
  SimService service;
  MetricsServer http;
  bool started = false;
  Platform() {
    bench::runtimeRoot();
    if (!service.start().ok()) return;
    MetricsAddress at;
    if (!parseMetricsAddress("127.0.0.1:0", at).ok()) return;
    started = http.start(at, [this] { return page(); }).ok();
  }
  std::string page() {
    MetricsText out;
    writeProcessMetrics(out, "bench");
    return out.take() + service.metricsText();
  }
};

Platform& platform() {
  static Platform p;
  return p;
}

// One GET on a connection of its own, read to the close; the bytes read.
size_t scrape(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char get[] = "GET /metrics HTTP/1.0\r\nHost: b\r\n\r\n";
    if (send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == ssize_t(sizeof get - 1)) {
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += size_t(n);
    }
  }
  close(fd);
  return total;
}

void scrape_page_text(benchmark::State& state) {
  Platform& p = platform();
  if (!p.started) {
    state.SkipWithError("platform did not start");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = p.page().size();
  state.counters["page_bytes"] = double(bytes);
}

void scrape_http(benchmark::State& state) {
  Platform& p = platform();
  if (!p.started) {
    state.SkipWithError("platform did not start");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = scrape(p.http.port());
    if (bytes == 0) {
      state.SkipWithError("scrape failed");
      break;
    }
  }
  state.counters["reply_bytes"] = double(bytes);
}

using bench::SmallHandler;

// The counting handler in front of SmallHandler; the scraper, when asked
// for, writes the counters' page every 100 ms until the run ends.
struct CountedAgent {
  SmallHandler inner;
  AgentMetrics metrics;
  AgentMeteredHandler handler{inner, metrics};
  AgentServer server{handler};
  bool started;
  CountedAgent() {
    bench::runtimeRoot();
    started = server.start().ok();
  }
};

CountedAgent& countedAgent() {
  static CountedAgent a;
  return a;
}

class Scraper {
 public:
  explicit Scraper(CountedAgent& agent)
      : thread_([this, &agent] {
          std::unique_lock<std::mutex> lock(mu_);
          while (!stop_) {
            lock.unlock();
            MetricsText out;
            agent.metrics.write(out);
            agentWriteConnections(out, {{"agent", agent.server.figures().connections}});
            pages_.fetch_add(1, std::memory_order_relaxed);
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
          }
        }) {}
  ~Scraper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  uint64_t pages() const { return pages_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<uint64_t> pages_{0};
  std::thread thread_;
};

void counted_request(benchmark::State& state, bool scraped) {
  CountedAgent& agent = countedAgent();
  if (!agent.started) {
    state.SkipWithError("agent did not start");
    return;
  }
  std::unique_ptr<Scraper> scraper;
  if (scraped && state.thread_index() == 0) scraper.reset(new Scraper(agent));
  const unsigned domain = unsigned(state.thread_index()) % TAVO_NUM_DOMAINS;
  bench::Sb3Caller caller;
  for (auto _ : state) {
    if (caller.change(domain, RAPCM_CMD_CONFIGURE) != RAPCM_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (scraper) state.counters["pages"] = double(scraper->pages());
  state.SetItemsProcessed(state.iterations());
}

void counted_request_alone(benchmark::State& state) { counted_request(state, false); }
void counted_request_scraped(benchmark::State& state) { counted_request(state, true); }

}  // namespace

BENCHMARK(scrape_page_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(scrape_http)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(counted_request_alone)->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(counted_request_scraped)->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(counted_request_alone)->Threads(int(TAVO_NUM_DOMAINS))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(counted_request_scraped)->Threads(int(TAVO_NUM_DOMAINS))->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
