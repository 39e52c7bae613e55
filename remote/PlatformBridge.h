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

namespace tavo {

class AgentHandler;
class AgentHolders;
class AgentSessions;
class RemoteReplies;
class RemoteShares;
class TlsLink;

// replies remembers the requests run, for hosts that ask again; shares
// holds each host to its share of links, sessions and bytes. holders, when
// given, learns of each session as the host's and of the operation it runs.
void remoteServePlatform(TlsLink& link, AgentHandler& handler, AgentSessions& sessions, RemoteReplies& replies,
                         RemoteShares& shares, AgentHolders* holders = nullptr);

}  // namespace tavo

#endif
