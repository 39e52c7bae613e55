/*
 * Decides from a socket's kernel-reported credentials whether its peer may be served, and whether
 * only for reading. agentPeerAdmitted reads the credentials and groups and applies
 * agentPeerAllowed; agentPeerReadOnly then tells the restricted peers apart. Both rest on the two
 * process-wide group settings.
 */
#include "agent/AgentPeer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/Group.h"

namespace tavo {

namespace {

std::atomic<gid_t> gAccessGroup{gid_t(-1)};
std::atomic<gid_t> gReadOnlyGroup{gid_t(-1)};

// The unset value is ruled out first so that it can match no peer. The primary gid is compared
// separately because the supplementary list need not contain it.
bool inGroup(gid_t group, const ucred& peer, const std::vector<gid_t>& peerGroups) {
  return group != gid_t(-1) &&
         (peer.gid == group || std::find(peerGroups.begin(), peerGroups.end(), group) != peerGroups.end());
}

// The peer's supplementary groups as they were at connect() (SO_PEERGROUPS).
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    // On ERANGE the kernel has put the needed size in len. With 100 groups the first try at 64
    // fails, the list grows to 101, and the next call succeeds and trims it to 100. Other errors
    // return an empty list, leaving only the primary gid to match.
    groups.resize(len / sizeof(gid_t) + 1);
  }
}

}  // namespace

void agentSetAccessGroup(gid_t group) { gAccessGroup = group; }

void agentSetReadOnlyGroup(gid_t group) { gReadOnlyGroup = group; }

bool agentPeerAllowed(const ucred& peer, const std::vector<gid_t>& peerGroups) {
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  return inGroup(gAccessGroup, peer, peerGroups) || inGroup(gReadOnlyGroup, peer, peerGroups);
}

// The access group wins: a member of both groups is not read-only.
bool agentPeerReadOnly(const ucred& peer, const std::vector<gid_t>& peerGroups) {
  if (peer.uid == geteuid() || peer.uid == 0 || inGroup(gAccessGroup, peer, peerGroups)) return false;
  return inGroup(gReadOnlyGroup, peer, peerGroups);
}

bool agentPeerReadOnly(int fd, std::string* needs) {
  ucred peer;
  // Credentials that cannot be read admit nobody, so they cannot widen
  // anything here.
  if (!agentPeerCredentials(fd, peer) || !agentPeerReadOnly(peer, peerGroups(fd))) return false;
  if (needs) *needs = readOnlyNeeds(gAccessGroup, gReadOnlyGroup);
  return true;
}

bool agentPeerCredentials(int fd, ucred& peer) {
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer;
}

Status agentPeerAdmitted(int fd, ucred& peer) {
  if (!agentPeerCredentials(fd, peer)) return Status::fromErrno(errno, "cannot read the peer's credentials");
  if (agentPeerAllowed(peer, peerGroups(fd))) return Status::OK();
  // Copied once so the test for an unset group and the name in the message refer to the same
  // value.
  gid_t group = gAccessGroup;
  return Status::error(EACCES, "uid " + std::to_string(peer.uid) + " may not use this service (only uid " +
                                   std::to_string(geteuid()) +
                                   (group == gid_t(-1) ? std::string(" and root may)")
                                                       : ", root and members of group " + groupName(group) + " may)"));
}

}  // namespace tavo
