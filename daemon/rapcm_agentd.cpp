// rapcm-agentd: the simulated platform's configuration agent and HKB
// service in the foreground, so that several rapcm commands (and other
// programs) share one agent, or, with --remote, the relay to a platform's
// agent on another machine. Logs go to stderr; "ready" on stdout once it
// listens; SIGTERM, SIGINT or SIGHUP stop it cleanly (SIGHUP rereads the
// certificates instead when TLS is in use). Under systemd it serves the
// sockets the socket units pass and notifies readiness.

#include <errno.h>
#include <getopt.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tavo/TavoPaths.h>
#include "agent/MetricsText.h"
#include "base/Signals.h"
#include "daemon/metrics_server.h"
#include "daemon/process_metrics.h"
#include "daemon/remote_role.h"
#include "daemon/service_manager.h"
#include "runtime/runtime_root.h"
#include "runtime/serve_lock.h"
#include "runtime/served_mark.h"
#include "runtime/served_platform.h"
#include "runtime/std_streams.h"

namespace tavo {

namespace {

const char kUsage[] =
    "Usage: rapcm-agentd [--root DIR] [--state-dir DIR] [--listen ADDR[:PORT] TLS...]\n"
    "       rapcm-agentd [--root DIR] --remote HOST[:PORT] TLS...\n"
    "       rapcm-agentd --help | --version\n"
    "       (each form also takes --metrics [ADDR:]PORT)\n"
    "\n"
    "Serves the simulated platform (configuration agent and HKB service) under\n"
    "a runtime root until SIGTERM, SIGINT or SIGHUP. Prints \"ready\" on stdout\n"
    "once it accepts requests; logs to stderr. Started by systemd, it serves\n"
    "the sockets passed as \"agent\" and \"hkb\" and notifies readiness. It\n"
    "leaves agentd.served in the root: rapcm there then expects a daemon.\n"
    "Exit status: 0 after a clean stop, 1 when it cannot start, 2 for a wrong\n"
    "command line.\n"
    "\n"
    "  -r, --root DIR       runtime root (default: TAVO_RUNTIME_DIR, else /run/tavo\n"
    "                       for root, else $XDG_RUNTIME_DIR/tavo or /tmp/tavo-UID)\n"
    "  -s, --state-dir DIR  folder of the platform state (default: STATE_DIRECTORY\n"
    "                       as systemd sets it, else the runtime root)\n"
    "  -m, --metrics [ADDR:]PORT\n"
    "                       serve GET /metrics (Prometheus) over HTTP there, on\n"
    "                       127.0.0.1 unless ADDR is given (default: TAVO_METRICS;\n"
    "                       none when unset)\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version\n";

std::vector<option> allOptions(const option* own) {
  std::vector<option> all;
  for (const option* o = own; o->name; ++o) all.push_back(*o);
  for (const option* o = kRemoteOptions; o->name; ++o) all.push_back(*o);
  all.push_back(option{nullptr, 0, nullptr, 0});
  return all;
}

int die(const std::string& why) {
  fprintf(stderr, "rapcm-agentd: %s\n", why.c_str());
  return 1;
}

// The command line is wrong: 2, as rapcm has it.
int usageError(const std::string& why) {
  fprintf(stderr, "rapcm-agentd: %s\n", why.c_str());
  return 2;
}

// Blocks the stop signals in every thread (the services' threads inherit
// the mask) and returns a descriptor that reads them.
int stopSignals() {
  const sigset_t set = stopSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// The next stop signal; a SIGHUP rereads the certificates instead when the
// daemon has a remote part.
void waitForStop(int sigfd, RemoteRole* remote) {
  for (;;) {
    signalfd_siginfo info;
    ssize_t n = read(sigfd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof info)) return;
    if (info.ssi_signo == SIGHUP && remote) {
      Status reloaded = remote->reload();
      if (reloaded.ok())
        fprintf(stderr, "rapcm-agentd: SIGHUP received, TLS files read again\n");
      else
        fprintf(stderr, "rapcm-agentd: SIGHUP received, keeping the old TLS files: %s\n", reloaded.message().c_str());
      continue;
    }
    fprintf(stderr, "rapcm-agentd: SIG%s received, stopping\n", sigabbrev_np(int(info.ssi_signo)));
    return;
  }
}

}  // namespace

}  // namespace tavo

using namespace tavo;

int main(int argc, char** argv) {
  guardStandardStreams();
  // Frame buffers past this come from the kernel and go back to it when
  // freed: glibc's own threshold would rise with the first large one freed
  // and keep the memory of stalled clients' frames after they are gone.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each connection takes two descriptors (its socket and its requester's
  // pidfd): the caps' 2048 connections need more than the usual soft 1024.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = files.rlim_max < 8192 ? files.rlim_max : 8192;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The libraries leave the process's syslog identity alone; the daemon owns
  // its process, so it names itself.
  openlog("rapcm-agentd", LOG_PID, LOG_DAEMON);
  static const option ownOptions[] = {
      {"root", required_argument, nullptr, 'r'},    {"state-dir", required_argument, nullptr, 's'},
      {"metrics", required_argument, nullptr, 'm'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
  };
  const std::vector<option> longOptions = allOptions(ownOptions);
  std::string root;
  const char* stateEnv = getenv("STATE_DIRECTORY");
  // systemd may list several folders, separated by colons; ours is the first.
  std::string stateDir = stateEnv ? std::string(stateEnv).substr(0, std::string(stateEnv).find(':')) : "";
  RemoteOptions remoteOptions;
  const char* metricsEnv = getenv("TAVO_METRICS");
  std::string metricsAt = metricsEnv ? metricsEnv : "";
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":r:s:m:hV", longOptions.data(), nullptr)) != -1) {
    switch (c) {
      case 'r':
        root = optarg;
        break;
      case 's':
        stateDir = optarg;
        break;
      case 'm':
        metricsAt = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        fputs(kRemoteUsage, stdout);
        return 0;
      case 'V':
        printf("rapcm-agentd %s\n", TAVO_VERSION);
        return 0;
      case ':':
        return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        if (c >= RemoteOptionBase) {
          Status taken = takeRemoteOption(c, optarg, remoteOptions);
          if (!taken.ok()) return usageError(std::string(argv[optind - 1]) + ": " + taken.message());
          break;
        }
        return usageError(std::string("unknown option '") + argv[optind - 1] + "' (try --help)");
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "' (try --help)");
  MetricsAddress metricsAddress;
  if (!metricsAt.empty()) {
    Status parsed = parseMetricsAddress(metricsAt, metricsAddress);
    if (!parsed.ok()) return usageError("--metrics: " + parsed.message());
  }
  // Before the relay, whose link-state listener writes it: it outlives the
  // relay's threads on every way out.
  ServeLock lock;
  RemoteRole remote(remoteOptions);
  Status checked = remote.check();
  if (!checked.ok()) return usageError(checked.message());
  const bool remoteWanted = remote.wanted();

  setenv("TAVO_LOG", "stderr", 0);  // a foreground daemon logs where it runs
  signal(SIGPIPE, SIG_IGN);

  Status prepared = prepareRuntimeRoot(defaultRuntimeRoot(root));
  if (!prepared.ok()) return die(prepared.message());
  const std::string socket = tavoAgentSocketPath();

  int sigfd = stopSignals();
  if (sigfd < 0) return die(std::string("cannot take the stop signals: ") + strerror(errno));

  bool passedAgent = false;
  Status adopted = adoptPassedSockets(passedAgent);
  if (!adopted.ok()) return die(adopted.message());
  // Starting would replace the live socket of another agent: refuse instead.
  // A passed socket answers because it is ours, already listening.
  if (!passedAgent && agentAnswers()) return die("an agent already answers at " + socket + "; not starting another");
  Status locked = lock.acquire(RAPCM_ROLE_DAEMON, false, remote.serves());
  if (locked.code() == EWOULDBLOCK)
    return die(ServeLock::holder() + " already serves " + tavoRuntimeDir() + "; not starting another");
  if (!locked.ok()) return die(locked.message());
  // The relay's link state follows what it serves in the lock, for
  // rapcm --version; the connector calls this one change at a time.
  remote.onLinkState([&](const std::string& state) { lock.update(RAPCM_ROLE_DAEMON, remote.serves() + ", " + state); });
  ServedPlatform agent;
  if (!remote.relays()) {
    Status started = agent.start(stateDir);
    if (!started.ok()) return die("cannot start: " + started.message());
  }
  if (remoteWanted) {
    Status started = remote.start(agent.agentServer());
    if (!started.ok()) return die("cannot start: " + started.message());
  }

  MetricsServer metrics;
  if (!metricsAt.empty()) {
    // Written afresh for each scrape from counters and the state file, so a
    // scrape never waits for an operation.
    auto page = [&agent, &remote] {
      MetricsText out;
      writeProcessMetrics(out, TAVO_VERSION);
      return out.take() + agent.metricsText() + remote.metricsText();
    };
    Status serving = metrics.start(metricsAddress, page);
    if (!serving.ok()) return die(serving.message());
    fprintf(stderr, "rapcm-agentd: metrics at http://%s%s%s:%u/metrics\n", metricsAddress.v6 ? "[" : "",
            metricsAddress.host.c_str(), metricsAddress.v6 ? "]" : "", unsigned(metrics.port()));
  }
  // Once it serves, and it stays after the daemon stops: commands on this
  // root then say that the daemon is gone instead of serving a simulated
  // platform of their own. A daemon that never started leaves none.
  Status marked = markServedByDaemon(remote.serves());
  if (!marked.ok()) return die("cannot mark the root as served: " + marked.message());
  fprintf(stderr, "rapcm-agentd: pid %d serving %s (%s, agent %s, HKB door %s)\n", int(getpid()),
          tavoRuntimeDir().c_str(), remote.relays() ? remote.describe().c_str() : "simulated platform", socket.c_str(),
          tavoHkbDoorPath().c_str());
  if (remoteWanted && !remote.relays()) fprintf(stderr, "rapcm-agentd: %s\n", remote.describe().c_str());
  const std::string link = remote.linkState();
  const std::string down = "platform not reachable: ";
  if (remote.relays() && link.compare(0, down.size(), down) == 0)
    fprintf(stderr,
            "rapcm-agentd: the platform is not reachable yet (%s); serving anyway, commands fail until it answers\n",
            link.substr(down.size()).c_str());
  printf("ready\n");
  fflush(stdout);
  notifyServiceManager("READY=1\nSTATUS=serving " + tavoRuntimeDir() + (link.empty() ? "" : ", " + link));

  waitForStop(sigfd, remoteWanted ? &remote : nullptr);
  notifyServiceManager("STOPPING=1");
  metrics.stop();
  remote.stop();
  agent.stop();
  lock.release();
  close(sigfd);
  fprintf(stderr, "rapcm-agentd: stopped\n");
  return 0;
}
