
namespace tavo {

#ifndef CLI_OUTPUT_H
#define CLI_OUTPUT_H

// Standard output's health: the first write error is kept, because errno
// is long overwritten by the time the command ends.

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

}  // namespace tavo

#endif
