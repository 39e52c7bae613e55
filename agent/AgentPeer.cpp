#include "AgentPeer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

bool agentPeerAllowed(const ucred& peer) { return peer.uid == geteuid() || peer.uid == 0; }

bool agentPeerCredentials(int fd, ucred& peer) {
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer;
}

bool agentPeerAdmitted(int fd, ucred& peer, std::string& why) {
  if (!agentPeerCredentials(fd, peer)) {
    why = std::string("cannot read the peer's credentials: ") + strerror(errno);
    return false;
  }
  if (agentPeerAllowed(peer)) return true;
  why = "uid " + std::to_string(peer.uid) + " may not use this service (only uid " + std::to_string(geteuid()) +
        " and root may)";
  return false;
}
