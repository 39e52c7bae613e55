// rapcm: attachment-point requests and resource information for one domain,
// from the command line.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cli/agent_choice.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/json_out.h"
#include "cli/monitor.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/shown_text.h"
#include "runtime/runtime_root.h"
#include "runtime/std_streams.h"

namespace tavo {

namespace {

int failed(int status, const std::string& why) {
  fprintf(stderr, "rapcm: %s\n", shownText(why).c_str());
  return status;
}

// A full disk must not pass for success; a reader that went away ends the
// command by SIGPIPE once it cleaned up (main).
int checkedOutput(int status) {
  if (flushOutput()) return status;
  if (outputError() == EPIPE) return EXIT_OTHER;
  failed(EXIT_OTHER, std::string("cannot write to standard output: ") + strerror(outputError()));
  return status == EXIT_OK ? EXIT_OTHER : status;
}

int failedEarly(const Options& opts, int status, const std::string& why) {
  if (opts.json) printEarlyErrorJson(opts, status, why);
  return checkedOutput(failed(status, why));
}

int exitStatusOfChoice(int rc) {
  switch (rc) {
    case EACCES:
    case EPERM:
    case EBUSY:
      return EXIT_DENIED;
    case ETIMEDOUT:
      return EXIT_BUSY;
  }
  return EXIT_UNREACHABLE;
}

int showHelp(const Options& opts) {
  const std::string text = opts.helpFor ? verbHelpText(*opts.helpFor) : usageText();
  if (opts.json) {
    Json doc = Json::object();
    doc["schema_version"] = kJsonSchemaVersion;
    doc["command"] = "help";
    doc["topic"] = opts.helpFor ? Json(opts.helpFor->name) : Json(nullptr);
    doc["text"] = text;
    printJson(doc);
  } else {
    fputs(text.c_str(), stdout);
  }
  return checkedOutput(EXIT_OK);
}

int showVersion(const Options& opts) {
  const std::string agent = agentInUse(opts.agent);
  if (opts.json) {
    Json doc = Json::object();
    doc["schema_version"] = kJsonSchemaVersion;
    doc["version"] = TAVO_VERSION;
    doc["agent"] = agent;
    printJson(doc);
  } else {
    printf("rapcm %s\n", TAVO_VERSION);
    printf("agent: %s\n", agent.c_str());
  }
  return checkedOutput(EXIT_OK);
}

int runCommand(Options& opts) {
  const bool monitor = opts.verb && opts.verb->run == runMonitor;
  if (monitor) monitorBlockSignals();
  // The root is fixed before anything reads the path tables.
  const std::string root = defaultRuntimeRoot("", true);
  Status usable = systemRootUsable(root, opts.agent);
  if (!usable.ok()) return failedEarly(opts, EXIT_UNREACHABLE, usable.message());
  Status prepared = prepareRuntimeRoot(root);
  if (!prepared.ok()) return failedEarly(opts, EXIT_DENIED, prepared.message());
  // Declared in this order so the embedded agent stops, and removes its
  // sockets, before the lock that guards the root is let go.
  ServeLock lock;
  ServedPlatform embedded;
  Status reached = useAgent(lock, embedded, monitor ? RAPCM_ROLE_MONITOR : RAPCM_ROLE_EMBEDDED, opts.agent);
  if (!reached.ok()) return failedEarly(opts, exitStatusOfChoice(reached.code()), reached.message());
  opts.agentPid = agentServerPid();
  return checkedOutput(opts.verb->run(*opts.verb, opts));
}

}  // namespace

}  // namespace tavo

using namespace tavo;

int main(int argc, char** argv) {
  guardStandardStreams();
  // A closed pipe is seen as a write error, so the embedded agent still
  // stops and removes its sockets before the process ends by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  Options opts;
  int status;
  Status parsed = parseArgs(argc, argv, opts);
  if (!parsed.ok())
    status = failedEarly(opts, EXIT_USAGE, parsed.message());
  else if (opts.showHelp)
    status = showHelp(opts);
  else if (opts.showVersion)
    status = showVersion(opts);
  else
    status = runCommand(opts);
  endByClosedPipe();
  return status;
}
