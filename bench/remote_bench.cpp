// The remote agent against a local one, in one run: a whole request
// (change_state with one confirm and two messages) and confirm round trips
// inside an open session, each once to a local agent process and once
// through a host relay process to a platform process over TLS on loopback;
// and whole requests from 18 threads, one per domain, through the relay.
// The agent's handler is the same small one in both set-ups, so the ratio
// is what the link adds to almost nothing. Beside them the same request to
// the simulated platform, served as rapcm-agentd serves it: by a local
// daemon, and by a platform daemon behind a relay.
//
// The servers are children of this program, each on a runtime root of its
// own (the path tables are per process); this process is the caller and
// switches its root between the local agents' and the relays'.
//
// The yardstick is the bare transport: one small message and its echo over
// blocking TLS 1.3 with the same certificates and OpenSSL settings,
// TCP_NODELAY, to another process. Every benchmark reports, as cpu_us, the
// CPU time per item of every process taking part (this one and the
// children serving it), so that a relay that is fast only because some
// thread spins shows it.

#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavo/rapcm.h>
#include "agent/AgentServer.h"
#include "base/Accept.h"
#include "bench/small_handler.h"
#include "remote/RemoteHost.h"
#include "remote/RemoteListener.h"
#include "remote/RemoteNet.h"
#include "remote/RemoteProtocol.h"
#include "remote/TlsLink.h"
#include "runtime/served_platform.h"

using namespace tavo;

namespace {

constexpr unsigned kDomains = 18;
constexpr int kConfirmsPerSession = 100;

// ival confirms (one when 0), then two messages.
class BenchHandler : public AgentHandlerBase {
 public:
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int ival) override {
    int answer = 0;
    for (int i = 0; i < (ival > 0 ? ival : 1); ++i)
      if (call.callConfirm("Configure SB3?", &answer) != 0 || answer != 1) return RAPCM_ERROR;
    if (call.callMessage("SB3: configuring") != 0 || call.callMessage("SB3: configured") != 0) return RAPCM_ERROR;
    return RAPCM_OK;
  }
};

std::string makeRoot(const std::string& parent, const char* name) {
  std::string root = parent + "/" + name;
  mkdir(root.c_str(), 0700);
  for (unsigned d = 0; d < kDomains; ++d) mkdir((root + "/domain_" + char('A' + d)).c_str(), 0700);
  return root;
}

TlsFiles files(const std::string& dir, const char* name) {
  TlsFiles f;
  f.cert = dir + "/" + name + ".crt";
  f.key = dir + "/" + name + ".key";
  f.ca = dir + "/ca.crt";
  return f;
}

// Forks a server on root: serve() starts it and returns a number for the
// parent (0 = failed); the child then lives until the parent ends. Its pid
// goes to *pid, for its CPU time.
template <typename Serve>
unsigned child(const std::string& root, pid_t* pid_out, Serve serve) {
  int p[2];
  if (pipe(p) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    close(p[0]);
    tavoSetRuntimeDir(root);
    unsigned value = serve();
    if (write(p[1], &value, sizeof value) != sizeof value) _exit(1);
    pause();
    _exit(0);
  }
  close(p[1]);
  unsigned value = 0;
  if (pid < 0 || read(p[0], &value, sizeof value) != sizeof value) value = 0;
  close(p[0]);
  *pid_out = pid;
  return value;
}

struct SetUp {
  // Roots of the small handler's agent and its relay, and of the simulated
  // platform's daemon and its relay.
  std::string localRoot, hostRoot, localDaemonRoot, hostDaemonRoot, certs;
  // The children serving each set-up: the local agent; the relay and the
  // platform behind it; the same for the simulated platform; the bare TLS
  // echo and its port.
  std::vector<pid_t> local, relayed, localDaemon, relayedDaemon;
  pid_t tlsEcho = 0;
  unsigned tlsEchoPort = 0;
  bool ok = false;
};
SetUp gSetUp;

// A child serving server to hosts over TLS on loopback: its port, or 0.
unsigned platformOn(const std::string& root, std::vector<pid_t>& pids, const std::function<AgentServer*()>& serve) {
  pids.push_back(0);
  return child(root, &pids.back(), [&] {
    AgentServer* server = serve();
    if (server == nullptr) return 0u;
    static TlsContext tls(TlsContext::SERVER, files(gSetUp.certs, "platform"));
    static RemoteListener listener(tls, RemoteLimits(), *server);
    return tls.load().ok() && listener.start("127.0.0.1", 0).ok() ? listener.port() : 0u;
  });
}

// A child relaying the agent socket under root to the platform at port.
bool relayTo(const std::string& root, unsigned port, std::vector<pid_t>& pids) {
  pids.push_back(0);
  return port && child(root, &pids.back(), [&] {
           static TlsContext tls(TlsContext::CLIENT, files(gSetUp.certs, "host"));
           RemoteTarget target;
           target.host = target.serverName = "127.0.0.1";
           target.port = port;
           target.keepaliveMs = REMOTE_KEEPALIVE_MS;
           target.handshakeMs = REMOTE_HANDSHAKE_MS;
           static RemoteHost host(tls, target);
           return tls.load().ok() && host.start().ok() ? 1u : 0u;
         });
}

// The bare transport's far end: blocking TLS on a blocking socket with
// TCP_NODELAY, echoing each record it reads, one connection at a time.
unsigned bareTlsEcho() {
  static TlsContext tls(TlsContext::SERVER, files(gSetUp.certs, "platform"));
  std::string why;
  unsigned port = 0;
  int listenFd = remoteListen("127.0.0.1", 0, port, why);
  if (listenFd < 0 || !tls.load().ok()) return 0;
  std::thread([listenFd] {
    for (;;) {
      int fd = acceptConnection(listenFd);
      if (fd < 0) return;
      remoteNoDelay(fd);
      std::shared_ptr<const TlsLoaded> keep;
      std::string w;
      SSL* ssl = tls.newSsl("", keep, w);
      if (ssl != nullptr && SSL_set_min_proto_version(ssl, TLS1_3_VERSION) == 1 && SSL_set_fd(ssl, fd) == 1 &&
          SSL_accept(ssl) == 1) {
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          if (SSL_write(ssl, buf, n) != n) break;
      }
      SSL_free(ssl);
      close(fd);
    }
  }).detach();
  return port;
}

bool startServers() {
  char tmpl[64];
  snprintf(tmpl, sizeof tmpl, "%s/tavo-remote-bench-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(tmpl)) return false;
  std::string dir = tmpl;
  gSetUp.certs = dir + "/certs";
  if (system(("'" MAKE_TLS_CERTS "' '" + gSetUp.certs + "' >/dev/null").c_str()) != 0) return false;
  gSetUp.localRoot = makeRoot(dir, "local");
  gSetUp.hostRoot = makeRoot(dir, "host");
  gSetUp.localDaemonRoot = makeRoot(dir, "local-daemon");
  gSetUp.hostDaemonRoot = makeRoot(dir, "host-daemon");

  static BenchHandler handler;
  static AgentServer server(handler);
  auto agent = [] { return server.start().ok() ? &server : nullptr; };
  // The simulated platform as rapcm-agentd serves it, state in its root.
  auto daemon = [] {
    static ServedPlatform platform;
    return platform.start().ok() ? platform.agentServer() : nullptr;
  };
  gSetUp.local.push_back(0);
  gSetUp.localDaemon.push_back(0);
  return child(gSetUp.localRoot, &gSetUp.local.back(), [&] { return agent() ? 1u : 0u; }) &&
         relayTo(gSetUp.hostRoot, platformOn(makeRoot(dir, "platform"), gSetUp.relayed, agent), gSetUp.relayed) &&
         child(gSetUp.localDaemonRoot, &gSetUp.localDaemon.back(), [&] { return daemon() ? 1u : 0u; }) &&
         relayTo(gSetUp.hostDaemonRoot, platformOn(makeRoot(dir, "platform-daemon"), gSetUp.relayedDaemon, daemon),
                 gSetUp.relayedDaemon) &&
         (gSetUp.tlsEchoPort = child(dir, &gSetUp.tlsEcho, bareTlsEcho)) != 0;
}

// CPU seconds used so far by a process, all its threads (0: this one).
double cpuSeconds(pid_t pid) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  timespec ts;
  if ((pid != 0 && clock_getcpuclockid(pid, &clock) != 0) || clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time of this process and of the children serving it, from its
// start to report(), as cpu_us per item. Only the first thread measures:
// the loop's start and end are where all threads meet.
class CpuMeter {
 public:
  CpuMeter(benchmark::State& state, std::vector<pid_t> children) : state_(state), pids_(std::move(children)) {
    pids_.push_back(0);
    if (state_.thread_index() == 0) start_ = total();
  }
  void report(int64_t items) {
    if (state_.thread_index() != 0 || items <= 0) return;
    // Items of every thread: the counters of all threads are added up.
    state_.counters["cpu_us"] = (total() - start_) * 1e6 / double(items * state_.threads());
  }

 private:
  double total() const {
    double sum = 0;
    for (pid_t pid : pids_) sum += cpuSeconds(pid);
    return sum;
  }
  benchmark::State& state_;
  std::vector<pid_t> pids_;
  double start_ = 0;
};

using bench::Sb3Caller;

bool failed(benchmark::State& state, rapcm_err_t rc) {
  if (rc != RAPCM_OK) state.SkipWithError(("request failed with status " + std::to_string(rc)).c_str());
  return rc != RAPCM_OK;
}

// Requests with `confirms` confirms each, against the relay (arg 1) or the
// local agent (arg 0); items are confirms when counting round trips.
void run(benchmark::State& state, int confirms) {
  if (!gSetUp.ok) {
    state.SkipWithError("servers did not start");
    return;
  }
  // Before the loop's start, where the threads meet: no session runs yet.
  if (state.thread_index() == 0) tavoSetRuntimeDir(state.range(0) ? gSetUp.hostRoot : gSetUp.localRoot);
  const unsigned domain = unsigned(state.thread_index()) % kDomains;
  Sb3Caller caller;
  CpuMeter cpu(state, state.range(0) ? gSetUp.relayed : gSetUp.local);
  for (auto _ : state)
    if (failed(state, caller.change(domain, RAPCM_CMD_CONFIGURE, confirms))) break;
  if (caller.messages.load() != 2 * int(state.iterations())) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * (confirms > 1 ? confirms : 1));
  cpu.report(state.iterations() * (confirms > 1 ? confirms : 1));
}

void remote_full_request(benchmark::State& state) { run(state, 1); }

// Unconfigure SB3 of domain 3 on the simulated platform (its state
// written, a confirm and two messages), to a local daemon (arg 0) or
// through the relay (arg 1). Configuring it again is not timed.
void remote_daemon_request(benchmark::State& state) {
  if (!gSetUp.ok) {
    state.SkipWithError("servers did not start");
    return;
  }
  tavoSetRuntimeDir(state.range(0) ? gSetUp.hostDaemonRoot : gSetUp.localDaemonRoot);
  Sb3Caller caller;
  // Counts the untimed configure too: half of it is the request's.
  CpuMeter cpu(state, state.range(0) ? gSetUp.relayedDaemon : gSetUp.localDaemon);
  for (auto _ : state) {
    rapcm_err_t rc = caller.change(3, RAPCM_CMD_UNCONFIGURE, 0);
    state.PauseTiming();
    if (rc == RAPCM_OK) rc = caller.change(3, RAPCM_CMD_CONFIGURE, 0);
    state.ResumeTiming();
    if (failed(state, rc)) break;
  }
  // Two for each unconfigure, two for each configure.
  if (caller.messages.load() != 4 * int(state.iterations())) state.SkipWithError("messages lost");
  cpu.report(2 * state.iterations());
}

// The frame of the round trips below: a confirm as the platform sends it.
AgentMessage confirmFrame() {
  AgentMessage m;
  m.putInt32(REMOTE_KEY_LINK, REMOTE_CONFIRM);
  m.putText(REMOTE_KEY_TEXT, "Configure SB3?");
  return m;
}

// The bare transport: a confirm frame's bytes and their echo over blocking
// TLS 1.3 to the echoing child, the same certificates and settings as the
// link's.
void remote_bare_tls_round_trip(benchmark::State& state) {
  if (!gSetUp.ok) {
    state.SkipWithError("servers did not start");
    return;
  }
  TlsContext client(TlsContext::CLIENT, files(gSetUp.certs, "host"));
  std::string why;
  std::shared_ptr<const TlsLoaded> keep;
  int fd = client.load().ok() ? remoteConnect("127.0.0.1", gSetUp.tlsEchoPort, 10000, why) : -1;
  SSL* ssl = nullptr;
  if (fd >= 0) {
    remoteNoDelay(fd);
    ssl = client.newSsl("127.0.0.1", keep, why);
  }
  if (ssl == nullptr || SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1 || SSL_set_fd(ssl, fd) != 1 ||
      SSL_connect(ssl) != 1) {
    state.SkipWithError(("no bare TLS connection: " + why).c_str());
  } else {
    std::vector<char> bytes;
    confirmFrame().pack(bytes, 4);
    std::vector<char> buf(bytes.size());
    CpuMeter cpu(state, {gSetUp.tlsEcho});
    for (auto _ : state) {
      int n = int(bytes.size());
      bool ok = SSL_write(ssl, bytes.data(), n) == n;
      for (int got = 0, r; ok && got < n; got += r) ok = (r = SSL_read(ssl, buf.data() + got, n - got)) > 0;
      if (!ok) {
        state.SkipWithError("bare TLS failed");
        break;
      }
    }
    cpu.report(state.iterations());
  }
  if (ssl != nullptr) SSL_shutdown(ssl);
  SSL_free(ssl);
  if (fd >= 0) close(fd);
}

// A confirm frame and its answer over a TLS link, the other end in a
// thread of this process echoing; and the same bytes over a plain TCP
// loopback connection.
void remote_link_round_trip(benchmark::State& state) {
  std::string why;
  unsigned port = 0;
  int listenFd = remoteListen("127.0.0.1", 0, port, why);
  TlsContext server(TlsContext::SERVER, files(gSetUp.certs, "platform"));
  TlsContext client(TlsContext::CLIENT, files(gSetUp.certs, "host"));
  Status loaded = server.load();
  if (loaded.ok()) loaded = client.load();
  if (listenFd < 0 || !loaded.ok()) {
    state.SkipWithError(listenFd < 0 ? why.c_str() : loaded.message().c_str());
    return;
  }
  std::thread echo([&] {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    remoteNoDelay(fd);
    std::shared_ptr<const TlsLoaded> keep;
    std::string w;
    TlsLink link(fd, server.newSsl("", keep, w), keep, "host");
    if (!link.handshake(true, 10000, REMOTE_KEEPALIVE_MS, w)) return;
    for (AgentMessage m; link.recv(m) == AGENT_IO_OK;)
      if (link.send(m) != AGENT_IO_OK) return;
  });
  int fd = remoteConnect("127.0.0.1", port, 10000, why);
  std::shared_ptr<const TlsLoaded> keep;
  std::unique_ptr<TlsLink> link;
  if (fd >= 0) {
    remoteNoDelay(fd);
    link.reset(new TlsLink(fd, client.newSsl("127.0.0.1", keep, why), keep, "platform"));
  }
  if (!link || !link->handshake(false, 10000, REMOTE_KEEPALIVE_MS, why)) {
    state.SkipWithError(why.c_str());
  } else {
    AgentMessage frame = confirmFrame();
    CpuMeter cpu(state, {});
    for (auto _ : state) {
      AgentMessage back;
      if (link->send(frame) != AGENT_IO_OK || link->recv(back) != AGENT_IO_OK) {
        state.SkipWithError("link failed");
        break;
      }
    }
    cpu.report(state.iterations());
  }
  link.reset();
  close(listenFd);
  echo.join();
}

void remote_loopback_round_trip_raw(benchmark::State& state) {
  std::string why;
  unsigned port = 0;
  int listenFd = remoteListen("127.0.0.1", 0, port, why);
  std::vector<char> bytes;
  confirmFrame().pack(bytes, 4);
  std::thread echo([&] {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    remoteNoDelay(fd);
    std::vector<char> buf(bytes.size());
    while (read(fd, buf.data(), buf.size()) == ssize_t(buf.size()) &&
           write(fd, buf.data(), buf.size()) == ssize_t(buf.size())) {
    }
    close(fd);
  });
  int fd = remoteConnect("127.0.0.1", port, 10000, why);
  remoteNoDelay(fd);
  std::vector<char> buf(bytes.size());
  for (auto _ : state) {
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        read(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
      state.SkipWithError("loopback failed");
      break;
    }
  }
  close(fd);
  close(listenFd);
  echo.join();
}
void remote_confirm_round_trips(benchmark::State& state) { run(state, kConfirmsPerSession); }

}  // namespace

// Arg 0: local agent; arg 1: through the relay.
BENCHMARK(remote_full_request)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_daemon_request)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_confirm_round_trips)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_bare_tls_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_link_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_loopback_round_trip_raw)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(remote_full_request)->Arg(0)->Arg(1)->Threads(int(kDomains))->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  gSetUp.ok = startServers();
  if (!gSetUp.ok) fprintf(stderr, "remote_bench: the servers did not start\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
