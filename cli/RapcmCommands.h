#ifndef RAPCM_COMMANDS_H
#define RAPCM_COMMANDS_H

// Runs one parsed rapcm command against the agent of the current runtime
// root, printing results on stdout and a one-line error on stderr.

#include "RapcmOptions.h"

// Exit status: 0 on success, 1 when the request failed.
int rapcmRunCommand(const RapcmOptions& opts);

#endif
