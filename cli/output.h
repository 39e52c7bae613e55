#ifndef CLI_OUTPUT_H
#define CLI_OUTPUT_H

// Standard output's health: the first write error is kept, because errno
// is long overwritten by the time the command ends.

#include <stdint.h>

#include <string>

namespace tavo {

// Flushes stdout; false once any write to it failed.
bool flushOutput();

// The errno of the first failed write, 0 when none failed.
int outputError();

// Standard output is a pipe whose reader went away, found before any
// write failed (a poll's POLLERR): as EPIPE.
void noteOutputClosed();

// After cleaning up: a closed pipe ends the process by SIGPIPE, silently,
// as shells expect of a filter; returns otherwise.
void endByClosedPipe();

// seconds since the epoch as UTC, ISO 8601 ("2027-01-02T22:37:33Z").
std::string isoTime(int64_t seconds);

}  // namespace tavo

#endif
