#ifndef CLI_STATUS_H
#define CLI_STATUS_H

// What a person reads for a non-zero result of the entry points.

#include <string>

namespace tavo {

// A status that is a message identifier: its catalogue text without the
// argument slots; an agent result: its meaning; else "status N".
std::string statusText(int status);

// The same for ri_init, whose own failures are ri_unpack's 1, 2 and -1.
std::string riStatusText(int status);

// The catalogue text of a message identifier cut before its first argument
// slot ("invalid parameter: %s" -> "invalid parameter"), or "" when id is
// no message identifier.
std::string catalogueText(int id);

}  // namespace tavo

#endif
