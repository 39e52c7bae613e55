#ifndef SERVICE_MANAGER_H
#define SERVICE_MANAGER_H

// What a service manager (systemd) hands rapcm-agentd and hears from it:
// the listening sockets of socket activation, and the readiness and
// stopping notifications of a Type=notify service. Without a manager both
// are quietly absent.

#include <string>

#include "base/Status.h"

namespace tavo {

// Takes the sockets passed with LISTEN_FDS: "agent" and "hkb", told apart by
// their names (LISTEN_FDNAMES), must be listening stream sockets bound at
// the agent socket and the HKB door of the current runtime root; the
// services then serve them instead of binding their own. passedAgent says
// whether the agent socket was among them. EINVAL, with a one-line message,
// for a socket of another name or place.
Status adoptPassedSockets(bool& passedAgent);

// sd_notify(state), e.g. "READY=1"; nothing without NOTIFY_SOCKET.
void notifyServiceManager(const std::string& state);

}  // namespace tavo

#endif
