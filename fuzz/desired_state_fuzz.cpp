// The desired-state document of rapcm plan/apply: any bytes are parsed, and
// a document that parses is planned against a fixed platform, whose plan
// only names boards of the document and whose moves all go to a domain.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <tavo/rapcm.h>
#include "cli/desired_apply.h"
#include "cli/desired_state.h"
#include "fuzz/fuzz_support.h"

namespace {

// The record starts zeroed and strncpy stops one byte short of the field, so ap_log_id ends in a
// NUL even for a name that is too long.
tavo::OwnedBoard boardAt(const char* name, int domain, int r, int o, int cond) {
  tavo::OwnedBoard b{};
  b.domain = domain;
  strncpy(b.data.ap_log_id, name, sizeof b.data.ap_log_id - 1);
  b.data.ap_r_state = r;
  b.data.ap_o_state = o;
  b.data.ap_cond = cond;
  return b;
}

// Built once and shared by all inputs. The rows differ in what a plan has to weigh: configured,
// disconnected, empty and failing boards in domain 3, one held by domain 5, and one with no owner.
const std::vector<tavo::OwnedBoard>& platform() {
  static const std::vector<tavo::OwnedBoard> boards = {
      boardAt("SB3", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_CONFIGURED, RAPCM_COND_OK),
      boardAt("SB5", 3, RAPCM_STAT_DISCONNECTED, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_OK),
      boardAt("SB6", 3, RAPCM_STAT_EMPTY, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_UNKNOWN),
      boardAt("SB7", 3, RAPCM_STAT_CONNECTED, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_FAILING),
      boardAt("SB8", 5, RAPCM_STAT_CONNECTED, RAPCM_STAT_CONFIGURED, RAPCM_COND_OK),
      boardAt("SB9", OWNER_NONE, RAPCM_STAT_DISCONNECTED, RAPCM_STAT_UNCONFIGURED, RAPCM_COND_OK),
  };
  return boards;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

// After the checks the plan is also rendered as JSON and as lines, just to run that code. The
// replace handler matters there: names come from the input, and dump would otherwise throw on
// invalid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::vector<tavo::DesiredBoard> wanted;
  std::string why;
  if (!tavo::parseDesiredState(std::string(reinterpret_cast<const char*>(data), size), wanted, why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  tavo::Plan plan = tavo::planFrom(wanted, platform());
  FUZZ_CHECK(plan.boards.size() == wanted.size());
  for (size_t i = 0; i < plan.boards.size(); ++i) {
    const tavo::BoardPlan& b = plan.boards[i];
    // Plans keep the order of the document, one per wanted board, and a board with a nonzero
    // blockedExit must have no moves.
    FUZZ_CHECK(b.ap == wanted[i].ap && (b.blockedExit == 0 || b.moves.empty()));
    for (const tavo::Move& m : b.moves) FUZZ_CHECK(m.domain >= 0 && m.domain <= 17);
  }
  (void)tavo::planJson(plan).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)tavo::planLines(plan);
  return 0;
}
