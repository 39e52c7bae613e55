// rapcm: attachment-point requests and resource information for one domain,
// from the command line.

#include <stdio.h>

#include <string>

#include "agent_choice.h"
#include "commands.h"
#include "options.h"
#include "runtime_root.h"

int main(int argc, char** argv) {
  Options opts;
  std::string why;
  if (!parseArgs(argc, argv, opts, why)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return 2;
  }
  if (opts.showHelp) {
    fputs(usageText(), stdout);
    return 0;
  }
  if (opts.showVersion) {
    printf("rapcm %s\n", TAVO_VERSION);
    return 0;
  }
  // The root is fixed before anything reads the path tables.
  bool denied;
  if (!prepareRuntimeRoot(defaultRuntimeRoot(""), why, &denied)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return denied ? 7 : 1;  // 7: permission denied
  }
  // Declared in this order so the embedded agent stops, and removes its
  // sockets, before the lock that guards the root is let go.
  ServeLock lock;
  ServedPlatform embedded;
  if (!useAgent(lock, embedded, why)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return 1;
  }
  int status = runCommand(opts);
  fflush(stdout);
  return status;
}
