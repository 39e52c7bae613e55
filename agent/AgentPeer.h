#ifndef AGENT_PEER_H
#define AGENT_PEER_H

// Who may talk to the agent's socket and the HKB door. The socket's mode
// keeps most users out, but a looser mode or a shared runtime root must not
// let another user change this user's boards, so every connection's peer
// credentials are checked as well.

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/Status.h"

namespace tavo {

// The group whose members are served too: the group of a runtime root
// shared with it (base/Group.h). None (gid_t(-1)) until set; set before
// the services start.
void agentSetAccessGroup(gid_t group);

// The group whose members are served only the operations that change
// nothing (base/Group.h: readOnlyGroup). None until set.
void agentSetReadOnlyGroup(gid_t group);

// The one rule: the server's own user, root, and members of the access
// group or the read-only group (by the groups the peer had when it
// connected).
bool agentPeerAllowed(const ucred& peer, const std::vector<gid_t>& peerGroups);
// Whether an allowed peer is allowed through the read-only group alone.
bool agentPeerReadOnly(const ucred& peer, const std::vector<gid_t>& peerGroups);
// The same for the peer of fd; what it may not do, for its refusals: "group
// tavo (you are in tavo-ro)".
bool agentPeerReadOnly(int fd, std::string* needs = nullptr);

// The peer credentials of a connected socket; false (errno set) when the
// kernel does not give them.
bool agentPeerCredentials(int fd, ucred& peer);

// Whether the peer of fd may be served, with its credentials in peer. When
// not (EACCES, or the errno of reading them) the message names the peer's
// uid and who may.
Status agentPeerAdmitted(int fd, ucred& peer);

}  // namespace tavo

#endif
