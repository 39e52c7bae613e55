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

// The boards of one domain, the named ones only when names is not empty (a
// name the domain does not have fails the list): RAPCM_OK, or the status
// with the agent's words in why.
int domainBoards(int domain, const std::vector<std::string>& names, std::vector<OwnedBoard>& out, std::string& why);

// Keeps of boards (a platform view of every domain, or of the unassigned
// ones) the named ones, in the order named; RAPCM_INVAL with why and the
// name that is not there.
int pickNamed(std::vector<OwnedBoard>& boards, const std::vector<std::string>& names, bool allDomains, std::string& why,
              std::string& missing);

// Each name once, in the order first given.
std::vector<std::string> namesOnce(const std::vector<std::string>& names);

// "SB8 belongs to domain F", "SB10 belongs to no domain", or "" when the
// platform does not know name or cannot be listed.
std::string ownerText(const std::string& name);

}  // namespace tavo

#endif
