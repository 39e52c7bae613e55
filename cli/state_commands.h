#ifndef CLI_STATE_COMMANDS_H
#define CLI_STATE_COMMANDS_H

// rapcm plan FILE and rapcm apply FILE: a desired state of boards, the
// moves that reach it, and making them.

#include "cli/options.h"

namespace tavo {

int runPlan(const Verb& verb, const Options& opts);
int runApply(const Verb& verb, const Options& opts);

}  // namespace tavo

#endif
