#ifndef CLI_PLATFORM_VIEW_H
#define CLI_PLATFORM_VIEW_H

// The whole platform as the agent shows it: every domain's boards and the
// ones no domain owns, each with its owner. One session per domain and
// one for the unassigned boards.

#include <string>
#include <vector>

#include <tavo/rapcm.h>

namespace tavo {

#define OWNER_NONE (-1)

// A domain's letter, "-" for none (or anything not a domain).
std::string ownerLetter(int domain);

struct OwnedBoard {
  int domain;  // owner 0..17, or OWNER_NONE
  rapcm_list_data data;
};

// The boards of every domain (owned) and the unassigned ones (free), in
// domain order, the unassigned last. RAPCM_OK, or the first failed list's
// status with the agent's text in why.
int platformBoards(bool owned, bool free, std::vector<OwnedBoard>& out, std::string& why);

// "SB8 belongs to domain F", "SB10 belongs to no domain", or "" when the
// platform does not know name or cannot be listed.
std::string ownerText(const std::string& name);

}  // namespace tavo

#endif
