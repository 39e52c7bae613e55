#ifndef SIM_METRICS_H
#define SIM_METRICS_H

#include "agent/MetricsText.h"
#include "sim/SimPlatform.h"

namespace tavo {

// tavo_board_info: one sample of value 1 per board, its state in the labels.
void simWriteBoardMetrics(const SimState& state, MetricsText& out);

}  // namespace tavo

#endif
