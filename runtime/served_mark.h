#ifndef SERVED_MARK_H
#define SERVED_MARK_H

// A root that rapcm-agentd has served keeps a mark of it (<root>/agentd.served,
// "relay to HOST" or "simulated platform") after the daemon stopped: commands
// there expect the daemon's agent, and must not fall back on a simulated
// platform of their own when it is gone.

#include <string>

#include "base/Status.h"

namespace tavo {

// Writes the mark under the current runtime root.
Status markServedByDaemon(const std::string& serves);

// What the daemon that last served the current runtime root served, or ""
// when none ever did.
std::string daemonServedMark();

// The same for the system root, without switching to it.
std::string systemRootServedMark();

}  // namespace tavo

#endif
