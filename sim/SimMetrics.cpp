/*
 * Renders an already loaded platform state as two metric families, walking the boards in their
 * natural order; it reads no file and takes no lock, so its figures are as fresh as the caller's
 * state.
 */
#include "sim/SimMetrics.h"

#include <tavo/TavoPaths.h>

namespace tavo {

void simWriteBoardMetrics(const SimState& state, MetricsText& out) {
  out.family("tavo_board_info", "gauge",
             "A board of the platform (value 1); domain is the domain it is assigned to, empty when none.");
  for (const SimBoard& b : state.boards) {
    // An unassigned board keeps the label with an empty value, so SIM_NO_DOMAIN (-1) never reaches
    // tavoDomainLetter; domain 0 gives "A".
    const std::string domain = b.domain == SIM_NO_DOMAIN ? "" : std::string(1, tavoDomainLetter(b.domain));
    out.sample("tavo_board_info",
               {{"domain", domain},
                {"ap_id", b.name()},
                {"type", b.apType()},
                {"receptacle", simReceptacleText(b.receptacle)},
                {"occupant", simOccupantText(b.occupant)},
                {"condition", simConditionText(b.condition)},
                {"busy", b.busy() ? "true" : "false"}},
               uint64_t(1));
  }
  out.family("tavo_board_status_change_timestamp_seconds", "gauge", "When a board's state last changed.");
  for (const SimBoard& b : state.boards)
    out.sample("tavo_board_status_change_timestamp_seconds", {{"ap_id", b.name()}}, uint64_t(b.statusTime));
}

}  // namespace tavo
