/*
 * Builds lists of boards tagged with their owner out of single agent list calls. listInto makes
 * one such call and appends its records; platformBoards repeats it for each domain and once more
 * for the unassigned boards, while domainBoards makes it for one domain. ownerText and pickNamed
 * then search the collected records by board name, in memory.
 */
#include "cli/platform_view.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <tavo/TavoPaths.h>
#include "cli/ap_ids.h"

namespace tavo {

std::vector<std::string> namesOnce(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

std::string ownerLetter(int domain) {
  return domain >= 0 && domain < int(TAVO_NUM_DOMAINS) ? std::string(1, tavoDomainLetter(unsigned(domain))) : "-";
}

namespace {

// The sessions of the platform view ask domain A's agent for the boards no
// domain owns: any domain's agent knows them.
constexpr unsigned kFreeListDomain = 0;

// Appends to out without clearing it, which lets platformBoards gather several lists. why is set
// only when the call fails and supplies a text. The records are copied into out before the
// library's buffers are freed.
int listInto(unsigned domain, const std::vector<std::string>& names, const char* listopts, int owner,
             std::vector<OwnedBoard>& out, std::string& why) {
  ApIds ids(names);
  rapcm_list_data* records = nullptr;
  int n = 0;
  char* err = nullptr;
  int rc = rapcm_list_ext(domain, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), &records, &n, nullptr, listopts,
                          &err, 0);
  if (rc == RAPCM_OK && records != nullptr)
    for (int i = 0; i < n; ++i) out.push_back({owner, records[i]});
  if (rc != RAPCM_OK && err != nullptr) why = err;
  free(records);
  free(err);
  return rc;
}

}  // namespace

int platformBoards(bool owned, bool free, std::vector<OwnedBoard>& out, std::string& why) {
  out.clear();
  // The test of rc relies on RAPCM_OK being 0. When a domain fails, out still holds the boards of
  // the domains before it, so callers must look at the status first.
  for (unsigned d = 0; owned && d < TAVO_NUM_DOMAINS; ++d)
    if (int rc = listInto(d, {}, nullptr, int(d), out, why)) return rc;
  if (free)
    if (int rc = listInto(kFreeListDomain, {}, "unassigned", OWNER_NONE, out, why)) return rc;
  return RAPCM_OK;
}

std::string ownerText(const std::string& name) {
  std::vector<OwnedBoard> boards;
  std::string why;
  if (platformBoards(true, true, boards, why) != RAPCM_OK) return "";
  for (const OwnedBoard& b : boards) {
    // Bounded by the field's size, so the comparison stays inside ap_log_id even when the name
    // fills it. Case matters: "sb8" does not match "SB8".
    if (strncmp(b.data.ap_log_id, name.c_str(), sizeof b.data.ap_log_id) != 0) continue;
    if (b.domain == OWNER_NONE) return name + " belongs to no domain";
    return name + " belongs to domain " + tavoDomainLetter(unsigned(b.domain));
  }
  return "";
}

int domainBoards(int domain, const std::vector<std::string>& names, std::vector<OwnedBoard>& out, std::string& why) {
  out.clear();
  return listInto(unsigned(domain), names, nullptr, domain, out, why);
}

// The selection is collected aside and swapped in at the end, so boards is unchanged when a name
// is not found. A name listed twice yields its board twice; namesOnce removes such repeats. No
// names at all keeps every board.
int pickNamed(std::vector<OwnedBoard>& boards, const std::vector<std::string>& names, bool allDomains, std::string& why,
              std::string& missing) {
  if (names.empty()) return RAPCM_OK;
  std::vector<OwnedBoard> named;
  for (const std::string& n : names) {
    auto it = std::find_if(boards.begin(), boards.end(), [&](const OwnedBoard& b) {
      return strncmp(b.data.ap_log_id, n.c_str(), sizeof b.data.ap_log_id) == 0;
    });
    if (it == boards.end()) {
      missing = n;
      why = n + (allDomains ? ": no such attachment point" : ": not an unassigned board");
      return RAPCM_INVAL;
    }
    named.push_back(*it);
  }
  boards.swap(named);
  return RAPCM_OK;
}

}  // namespace tavo
