// rapcm: attachment-point requests and resource information for one domain,
// from the command line.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cli/agent_choice.h"
#include "cli/exit_status.h"
#include "cli/json_out.h"
#include "cli/monitor.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/shown_text.h"
#include "runtime/runtime_root.h"

namespace tavo {

namespace {

int failed(int status, const std::string& why) {
  fprintf(stderr, "rapcm: %s\n", shownText(why).c_str());
  return status;
}

// A full disk or a reader that went away must not pass for success.
int checkedOutput(int status) {
  if (flushOutput()) return status;
  failed(EXIT_OTHER, std::string("cannot write to standard output: ") + strerror(outputError()));
  return status == EXIT_OK ? EXIT_OTHER : status;
}

int failedEarly(const Options& opts, int status, const std::string& why) {
  if (opts.json) printEarlyErrorJson(opts, status, why);
  return checkedOutput(failed(status, why));
}

}  // namespace

}  // namespace tavo

using namespace tavo;

int main(int argc, char** argv) {
  // A closed pipe is a write error to report, and the embedded agent must
  // still stop and remove its sockets.
  signal(SIGPIPE, SIG_IGN);
  Options opts;
  Status parsed = parseArgs(argc, argv, opts);
  if (!parsed.ok()) return failedEarly(opts, EXIT_USAGE, parsed.message());
  if (opts.showHelp) {
    fputs((opts.helpFor ? verbHelpText(*opts.helpFor) : usageText()).c_str(), stdout);
    return checkedOutput(EXIT_OK);
  }
  if (opts.showVersion) {
    printf("rapcm %s\n", TAVO_VERSION);
    printf("agent: %s\n", agentInUse().c_str());
    return checkedOutput(EXIT_OK);
  }
  const bool monitor = opts.verb && opts.verb->run == runMonitor;
  if (monitor) monitorBlockSignals();
  // The root is fixed before anything reads the path tables.
  Status prepared = prepareRuntimeRoot(defaultRuntimeRoot(""));
  if (!prepared.ok()) return failedEarly(opts, EXIT_DENIED, prepared.message());
  // Declared in this order so the embedded agent stops, and removes its
  // sockets, before the lock that guards the root is let go.
  ServeLock lock;
  ServedPlatform embedded;
  Status reached = useAgent(lock, embedded, monitor ? RAPCM_ROLE_MONITOR : RAPCM_ROLE_EMBEDDED);
  if (!reached.ok())
    return failedEarly(opts, reached.code() == EACCES || reached.code() == EPERM ? EXIT_DENIED : EXIT_UNREACHABLE,
                       reached.message());
  opts.agentPid = agentServerPid();
  return checkedOutput(opts.verb->run(*opts.verb, opts));
}
