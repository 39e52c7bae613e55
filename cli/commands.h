#ifndef CLI_COMMANDS_H
#define CLI_COMMANDS_H

// Runs one parsed rapcm command against the agent of the current runtime
// root, printing results on stdout and a one-line error on stderr.

#include "cli/options.h"

namespace tavo {

// The handlers of the verb table. Exit status: 0 on success, 1 when the
// request failed.
int runList(const Verb& verb, const Options& opts);
int runStateChange(const Verb& verb, const Options& opts);
int runPrivate(const Verb& verb, const Options& opts);
int runTest(const Verb& verb, const Options& opts);
int runHelp(const Verb& verb, const Options& opts);
int runResources(const Verb& verb, const Options& opts);
int runCompare(const Verb& verb, const Options& opts);

}  // namespace tavo

#endif
