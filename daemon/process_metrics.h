#ifndef PROCESS_METRICS_H
#define PROCESS_METRICS_H

#include "agent/MetricsText.h"

namespace tavo {

// The process_* families every Prometheus client writes (CPU time, memory,
// descriptors, start time), from /proc/self, and tavo_build_info.
void writeProcessMetrics(MetricsText& out, const char* version);

}  // namespace tavo

#endif
