/*
 * Builds the contents of a board afresh on each call by arithmetic on its number, keeping nothing
 * and reading no state file. simBoardResources picks one of two builders by index, and simHoldings
 * condenses such a result into one line of text.
 */
#include "sim/SimResources.h"

#include <stdio.h>

#include "sim/SimPlatform.h"

namespace tavo {

namespace {

constexpr int kCpusPerBoard = 4;
constexpr uint64_t kSlotSpan = 128ull << 30;  // physical address space per slot
const int32_t kSpeeds[] = {1050, 1200, 1350, 1500};
const uint64_t kMemoryMb[] = {8192, 16384, 4096};
const char* const kPrograms[] = {"oracle", "httpd", "java", "postgres", "nfsd"};
// Paired with kPrograms by position: user p here runs program p there, so both lists must keep the
// same length and order.
const char* const kUsers[] = {"oracle", "webservd", "appserv", "postgres", "root"};

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

SimResources cpuMemBoard(int n) {
  SimResources res;
  for (int i = 0; i < kCpusPerBoard; ++i) {
    SimCpu cpu;
    cpu.id = n * kCpusPerBoard + i;
    cpu.speedMhz = kSpeeds[n % 4];
    cpu.state = (n % 5 == 4 && i == kCpusPerBoard - 1) ? "offline" : "online";
    // An offline CPU gets no process even when the parity fits: on SB9 the CPU with i = 3 has the
    // even sum 12 but is offline.
    if ((n + i) % 2 == 0 && cpu.state == "online") {
      // For SB1 and i = 1, p is 2, so CPU 5 gets java, run by appserv, with pid 2005.
      int p = (n + i) % 5;
      SimProcess proc;
      proc.pid = 2000 + cpu.id;
      proc.name = kPrograms[p];
      proc.user = kUsers[p];
      proc.args = std::string("/usr/bin/") + kPrograms[p] + " -instance " + std::to_string(cpu.id);
      cpu.bound.push_back(proc);
    }
    res.cpus.push_back(cpu);
  }
  SimMemory mem;
  mem.sizeMb = kMemoryMb[n % 3];
  mem.base = static_cast<uint64_t>(n) * kSlotSpan;
  // The shift turns megabytes into bytes. SB1 has 16384 MB from 0x2000000000, so its limit is
  // 0x2400000000; that largest size, 16 GiB, fits well inside the 128 GiB slot, so the ranges of
  // two boards never overlap.
  mem.limit = mem.base + (mem.sizeMb << 20);
  if (n % 4 == 0) mem.users.push_back({"kernel cage", 1024, true});
  for (const SimCpu& cpu : res.cpus) {
    if (cpu.bound.empty()) continue;
    const SimProcess& p = cpu.bound.front();
    mem.users.push_back({"ISM segment of " + p.name + " (pid " + std::to_string(p.pid) + ")", mem.sizeMb / 4, false});
    break;
  }
  res.mems.push_back(mem);
  return res;
}

SimResources ioBoard(int n) {
  SimResources res;
  std::string bus = "/pci@" + hex(0x1c0 + 2 * n);
  std::string ns = std::to_string(n);

  SimIoDevice net{bus + ",600000/network@1", "network", "ce", n, "ce" + ns, {}};
  net.clients.push_back({SimIoClient::Network, "ce" + ns, "192.0.2." + std::to_string(n + 1), "", 0});
  res.ios.push_back(net);

  SimIoDevice disk{bus + ",700000/scsi@2/disk@0,0", "disk", "sd", n, "c" + ns + "t0d0", {}};
  if (n == 0) disk.clients.push_back({SimIoClient::FileSystem, "/", "/dev/dsk/c0t0d0s0", "ufs", 16384});
  disk.clients.push_back({SimIoClient::FileSystem, "/export/io" + ns, "/dev/dsk/c" + ns + "t0d0s6", "ufs", 65536});
  res.ios.push_back(disk);

  if (n % 2 == 0) res.ios.push_back({bus + ",700000/SUNW,qlc@3/fp@0,0", "fibre-channel", "fp", n, "fp" + ns, {}});
  return res;
}

}  // namespace

SimResources simBoardResources(int index) {
  // Index 18 becomes IO0 and 35 becomes IO17; the index must already be in range.
  return index < SIM_SLOTS ? cpuMemBoard(index) : ioBoard(index - SIM_SLOTS);
}

std::string simHoldings(const SimResources& res) {
  if (!res.cpus.empty() || !res.mems.empty()) {
    uint64_t mb = 0;
    for (const SimMemory& m : res.mems) mb += m.sizeMb;
    return std::to_string(res.cpus.size()) + " CPUs, " + std::to_string(mb) + " MB memory";
  }
  std::string text = std::to_string(res.ios.size()) + " I/O devices";
  for (size_t i = 0; i < res.ios.size(); ++i) text += (i == 0 ? ": " : ", ") + res.ios[i].shortName;
  return text;
}

}  // namespace tavo
