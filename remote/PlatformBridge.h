
namespace tavo {

#ifndef PLATFORM_BRIDGE_H
#define PLATFORM_BRIDGE_H

// The platform end of one link, after its hello: serves what the host sends
// with this platform's own agent, as the agent socket serves a local
// program. An agent session goes to the handler directly, under a number
// from the same set the agent socket grants from; the handler's confirms
// and messages travel to the host as callback frames and wait for its
// answer. A board event goes to the HKB door. One use after another on the
// same link, as the host reuses it; returns when the host closes, breaks
// the calling order, or the link dies.

class AgentHandler;
class AgentHolders;
class AgentSessions;
class TlsLink;

// holders, when given, learns of each session as the host's (by the link's
// peer) and of the operation it runs.
void remoteServePlatform(TlsLink& link, AgentHandler& handler, AgentSessions& sessions,
                         AgentHolders* holders = nullptr);

}  // namespace tavo

#endif
