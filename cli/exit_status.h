#ifndef CLI_EXIT_STATUS_H
#define CLI_EXIT_STATUS_H

// rapcm's exit statuses. Scripts rely on them: the numbers never change,
// new ones are only added.

#include <string>

namespace tavo {

enum ExitStatus : int {
  EXIT_OK = 0,
  EXIT_OTHER = 1,          // any other failure
  EXIT_USAGE = 2,          // the command line is wrong
  EXIT_NOT_CONFIRMED = 3,  // a confirmation was answered no
  EXIT_BUSY = 4,           // the attachment point is busy
  EXIT_INVALID = 5,        // invalid attachment point or argument
  EXIT_UNREACHABLE = 6,    // no agent could be reached, or it was lost
  EXIT_DENIED = 7,         // permission denied (the runtime root refused, or not ours to serve)
};

// The exit status for a failed request's status.
int exitStatusFor(int status);

// The table for --help: one line per status.
std::string exitStatusTable();

}  // namespace tavo

#endif
