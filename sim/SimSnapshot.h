#ifndef SIM_SNAPSHOT_H
#define SIM_SNAPSHOT_H

// The resource-information snapshot of some boards, in ri_pack's format.
//
// One attachment point per board, in the order given. Only configured boards
// have devices: an unconfigured board's CPUs, memory and I/O are not in use
// by the domain, so it carries its conf_props alone. Properties:
//   attachment point  "ap_id" ("SB3"), "ap_type" ("CPU", "IO"), "ap_class"
//                     ("cpu/mem", "io"), "domain" ("D"), "r_state",
//                     "o_state", "condition" (list texts), "busy" (boolean
//                     value), "status_time" (int64, seconds)
//   CPU               "cpu.id", "cpu.speed" (MHz) int32; "cpu.state"
//   memory            "mem.size_mb", "mem.base", "mem.limit" uint64
//   I/O device        "io.name" ("ce3"), "io.path", "io.type", "io.driver";
//                     "io.instance" int32
//   clients (usage)   "client.kind" is "process", "memory", "network",
//                     "filesystem", "pool" or "memory-capacity", then
//     process         "proc.pid", "proc.cpu" int32; "proc.name"
//                     (verbose: "proc.user", "proc.args")
//     memory          "mem.user", "mem.size_mb" uint64 (verbose: "mem.pinned")
//     network         "net.interface", "net.address"
//                     (verbose: "net.mtu" int32, "net.state")
//     filesystem      "fs.mount", "fs.device" (verbose: "fs.type",
//                     "fs.size_mb" uint64)
// Capacity lists, over the domain's configured boards:
//   CPU               one "pool" client "pool_default": "cap.name",
//                     "cap.cpus" (online CPUs of the domain),
//                     "cap.cpus_affected" (online CPUs of the listed boards)
//   memory            one "memory-capacity" client "system": "cap.name",
//                     "cap.mem_mb", "cap.mem_mb_affected" uint64
//                     (verbose: "cap.pinned_mb", pinned memory of the
//                     listed boards)
// Texts are strings, counts int32 unless said otherwise.

#include <string>
#include <vector>

#include "sim/SimPlatform.h"

namespace tavo {

// boards: indexes (simBoardIndex) of the domain's boards to include. flags
// become the handle's flags. Fails (logged) when building or packing does.
Status simPackSnapshot(const SimState& state, int domain, const std::vector<int>& boards, int flags,
                       std::vector<char>& packed);

}  // namespace tavo

#endif
