#ifndef RUNTIME_ROOT_H
#define RUNTIME_ROOT_H

// The runtime root of the host tools (rapcm, rapcm-agentd): which directory
// holds the agent socket, the HKB door, the rendezvous pipes and the
// platform state, and whether it is safe to use.

#include <string>

// The root to use: explicit (a --root option) if not empty, else
// TAVO_RUNTIME_DIR, else /run/tavo for root, else $XDG_RUNTIME_DIR/tavo or
// /tmp/tavo-<uid> for other users.
std::string defaultRuntimeRoot(const std::string& explicitRoot);

// Creates root (mode 0700) when missing and refuses one that is not a
// directory owned by this user or that others may write to: whoever can
// write there can answer our confirms or serve a fake agent. On success the
// platform path tables are switched to root. False with a one-line reason.
bool prepareRuntimeRoot(const std::string& root, std::string& why);

// True when something accepts connections at the agent socket.
bool agentAnswers();

#endif
