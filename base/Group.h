#ifndef BASE_GROUP_H
#define BASE_GROUP_H

// A runtime root shared with a group: a root owned by the server's user,
// open to a group other than its user's primary one and closed to others
// (/run/tavo, 0750 root:tavo), lets the members of its group reach the
// agent. What the server makes in it is then theirs
// too: the agent socket and the HKB door (0660), and the domain folders
// where each member's program makes its session's rendezvous path (setgid,
// group-writable, and sticky, so that no member can remove or replace
// another member's rendezvous path).

#include <sys/types.h>

#include <string>

#include "base/Status.h"

namespace tavo {

// The group root is shared with, or gid_t(-1) for a private root.
gid_t sharedGroup(const std::string& root);

// Gives the server's socket at path to group, mode 0660 (a failure logged).
Status shareSocket(const std::string& path, gid_t group);

// Gives a domain folder to group: mode 3770 (a failure logged).
Status shareFolder(const std::string& path, gid_t group);

// The read-only group of a root shared with group: the group of the same
// name with "-ro" after it (tavo-ro for tavo); gid_t(-1) when there is
// none. Its members may reach what the group reaches, to use the
// operations that change nothing (AgentPeer.h).
gid_t readOnlyGroup(gid_t shared);

// Lets group reach path as the shared group does, through an ACL entry of
// its own: the root folder to enter (r-x), a socket to connect to (rw-), a
// domain folder to make its rendezvous paths in (rwx). Called after the
// path's mode is set, which would reset the entry's mask. A failure is
// logged. (base/Acl.cpp)
Status grantGroup(const std::string& path, gid_t group, bool write, bool search);

// Whether this process has group among its own (effective or
// supplementary).
bool inGroup(gid_t group);

// The group's name, or its number when it has none.
std::string groupName(gid_t gid);
// What a member of the read-only group readOnly lacks for a change:
// "group tavo (you are in tavo-ro)".
std::string readOnlyNeeds(gid_t group, gid_t readOnly);

}  // namespace tavo

#endif
