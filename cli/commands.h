#ifndef CLI_COMMANDS_H
#define CLI_COMMANDS_H

// Runs one parsed rapcm command against the agent of the current runtime
// root, printing results on stdout and a one-line error on stderr.

#include "options.h"

// Exit status: 0 on success, 1 when the request failed.
int runCommand(const Options& opts);

#endif
