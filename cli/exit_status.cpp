/*
 * Maps the status of a finished request to the number the process exits with, and prints those
 * numbers as a table. The switch and the tests after it decide, while kRows only explains, so a
 * new exit status needs a place in both.
 */
#include "cli/exit_status.h"

#include <stdio.h>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>

namespace tavo {

namespace {

struct ExitRow {
  int status;
  const char* meaning;
};

const ExitRow kRows[] = {
    {EXIT_OK, "success, also when a board already was in the requested state (a note on stderr)"},
    {EXIT_OTHER, "any other failure, a failed write to standard output among them"},
    {EXIT_USAGE, "usage error"},
    {EXIT_NOT_CONFIRMED, "not confirmed"},
    {EXIT_BUSY, "attachment point busy"},
    {EXIT_INVALID, "invalid attachment point or argument"},
    {EXIT_UNREACHABLE, "the agent is not reachable, or was lost during the command"},
    {EXIT_DENIED, "permission denied: the runtime root is refused, or may not be locked or served"},
};

}  // namespace

int exitStatusFor(int status) {
  switch (status) {
    case RAPCM_OK:
      return EXIT_OK;
    case RAPCM_NACK:
      return EXIT_NOT_CONFIRMED;
    case RAPCM_BUSY:
      return EXIT_BUSY;
    case RAPCM_INVAL:
      return EXIT_INVALID;
  }
  // An invalid parameter ends like RAPCM_INVAL; whatever is still unmatched after these tests
  // becomes EXIT_OTHER.
  if (status == TAVO_PARAM_INVALID) return EXIT_INVALID;
  if (status == TAVO_AGENT_UNREACHABLE || status == TAVO_AGENT_CONNECTION_LOST) return EXIT_UNREACHABLE;
  return EXIT_OTHER;
}

std::string exitStatusTable() {
  std::string out;
  for (const ExitRow& r : kRows) {
    // A row is cut at 159 characters and would then lose its newline; EXIT_BUSY comes out as "  4
    // attachment point busy".
    char line[160];
    snprintf(line, sizeof line, "  %-3d %s\n", r.status, r.meaning);
    out += line;
  }
  return out;
}

}  // namespace tavo
