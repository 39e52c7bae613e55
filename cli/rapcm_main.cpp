// rapcm: attachment-point requests and resource information for one domain,
// from the command line.

#include <stdio.h>

#include <string>

#include "RapcmAgentChoice.h"
#include "RapcmCommands.h"
#include "RapcmOptions.h"
#include "RapcmRuntime.h"

int main(int argc, char** argv) {
  RapcmOptions opts;
  std::string why;
  if (!rapcmParseArgs(argc, argv, opts, why)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return 2;
  }
  if (opts.showHelp) {
    fputs(rapcmUsage(), stdout);
    return 0;
  }
  if (opts.showVersion) {
    printf("rapcm %s\n", TAVO_VERSION);
    return 0;
  }
  // The root is fixed before anything reads the path tables.
  if (!rapcmPrepareRuntimeRoot(rapcmDefaultRuntimeRoot(""), why)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return 1;
  }
  // Declared in this order so the embedded agent stops, and removes its
  // sockets, before the lock that guards the root is let go.
  RapcmServeLock lock;
  RapcmEmbeddedAgent embedded;
  if (!rapcmUseAgent(lock, embedded, why)) {
    fprintf(stderr, "rapcm: %s\n", why.c_str());
    return 1;
  }
  int status = rapcmRunCommand(opts);
  fflush(stdout);
  return status;
}
