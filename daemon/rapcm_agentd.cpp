// rapcm-agentd: the simulated platform's configuration agent and HKB
// service in the foreground, so that several rapcm commands (and other
// programs) share one agent. Logs go to stderr; "ready" on stdout once it
// listens; SIGTERM, SIGINT or SIGHUP stop it cleanly.

#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>

#include "served_platform.h"
#include "runtime_root.h"
#include "serve_lock.h"
#include <tavo/TavoPaths.h>

namespace {

const char kUsage[] =
    "Usage: rapcm-agentd [--root DIR]\n"
    "       rapcm-agentd --help | --version\n"
    "\n"
    "Serves the simulated platform (configuration agent and HKB service) under\n"
    "a runtime root until SIGTERM, SIGINT or SIGHUP. Prints \"ready\" on stdout\n"
    "once it accepts requests; logs to stderr.\n"
    "\n"
    "  -r, --root DIR   runtime root (default: TAVO_RUNTIME_DIR, else /run/tavo\n"
    "                   for root, else $XDG_RUNTIME_DIR/tavo or /tmp/tavo-UID)\n"
    "  -h, --help       show this help\n"
    "  -V, --version    show the version\n";

int die(const std::string& why) {
  fprintf(stderr, "rapcm-agentd: %s\n", why.c_str());
  return 1;
}

// Blocks the stop signals in every thread (the services' threads inherit
// the mask) and returns a descriptor that reads them.
int stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  static const option longOptions[] = {
      {"root", required_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string root;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":r:hV", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'r':
        root = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case 'V':
        printf("rapcm-agentd %s\n", TAVO_VERSION);
        return 0;
      case ':':
        return die(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return die(std::string("unknown option '") + argv[optind - 1] + "' (try --help)");
    }
  }
  if (optind < argc) return die(std::string("unexpected argument '") + argv[optind] + "' (try --help)");

  setenv("TAVO_LOG", "stderr", 0);  // a foreground daemon logs where it runs
  signal(SIGPIPE, SIG_IGN);

  std::string why;
  if (!prepareRuntimeRoot(defaultRuntimeRoot(root), why)) return die(why);
  const std::string socket = tavoAgentSocketPath();

  int sigfd = stopSignals();
  if (sigfd < 0) return die(std::string("cannot take the stop signals: ") + strerror(errno));

  // Starting would replace the live socket of another agent: refuse instead.
  if (agentAnswers()) return die("an agent already answers at " + socket + "; not starting another");
  ServeLock lock;
  int rc = lock.acquire(RAPCM_ROLE_DAEMON, false);
  if (rc == EWOULDBLOCK)
    return die(ServeLock::holder() + " already serves " + tavoRuntimeDir() + "; not starting another");
  if (rc != 0) return die("cannot lock " + ServeLock::path() + ": " + strerror(rc));

  ServedPlatform agent;
  rc = agent.start();
  if (rc != 0) return die("cannot start: " + agent.startErrorText(rc));

  fprintf(stderr, "rapcm-agentd: pid %d serving %s (agent %s, HKB door %s)\n", int(getpid()),
          tavoRuntimeDir().c_str(), socket.c_str(), tavoHkbDoorPath().c_str());
  printf("ready\n");
  fflush(stdout);

  signalfd_siginfo info;
  ssize_t n;
  do {
    n = read(sigfd, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof info))
    fprintf(stderr, "rapcm-agentd: SIG%s received, stopping\n", sigabbrev_np(int(info.ssi_signo)));
  agent.stop();
  lock.release();
  close(sigfd);
  fprintf(stderr, "rapcm-agentd: stopped\n");
  return 0;
}
