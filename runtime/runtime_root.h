#ifndef RUNTIME_ROOT_H
#define RUNTIME_ROOT_H

// The runtime root of the host tools (rapcm, rapcm-agentd): which directory
// holds the agent socket, the HKB door, the rendezvous pipes and the
// platform state, and whether it is safe to use.

#include <string>

#include "base/Status.h"

namespace tavo {

// The root to use: explicit (a --root option) if not empty, else
// TAVO_RUNTIME_DIR, else /run/tavo for root and when a daemon serves it
// (or keeps this user out of it), else $XDG_RUNTIME_DIR/tavo or
// /tmp/tavo-<uid> for other users. For a command (rapcm) also /run/tavo
// when a daemon served it and stopped.
std::string defaultRuntimeRoot(const std::string& explicitRoot, bool command = false);

// Creates root (mode 0700) when missing and refuses one that is not a
// directory owned by this user or that others may write to: whoever can
// write there can answer our confirms or serve a fake agent. A root of
// root's that is open to a group the user is in and writable by nobody else
// (0750 root:tavo) is accepted too; for one whose group the user is not in,
// why says who may reach it. On success the platform path tables are
// switched to root. The message of a failure is one line.
Status prepareRuntimeRoot(const std::string& root);
// After prepareRuntimeRoot: empty when this user may change boards there;
// for a member of the root's read-only group only, what a change needs
// ("group tavo (you are in tavo-ro)").
const std::string& runtimeRootReadOnly();

// True when something accepts connections at the agent socket.
bool agentAnswers();

}  // namespace tavo

#endif
