#ifndef SIM_RESOURCES_H
#define SIM_RESOURCES_H

// What each simulated board holds, derived from its number alone, so every
// process and every run sees the same hardware:
// - SBn: 4 CPUs with ids 4n..4n+3 at {1050, 1200, 1350, 1500}[n % 4] MHz
//   (CPU 4n+3 of every fifth board, n % 5 == 4, is offline), processes bound
//   to the CPUs whose index i has (n + i) even; one memory device of
//   {8192, 16384, 4096}[n % 3] MB at n * 128 GiB, used by an ISM segment of
//   the first bound process and, on boards with n % 4 == 0, by the kernel
//   cage.
// - IOn: a network device (interface ce<n>, address 192.0.2.<n+1>), a disk
//   (file system /export/io<n>, and / as well on IO0) and, on even n, a
//   fibre-channel device without clients.

#include <stdint.h>

#include <string>
#include <vector>

namespace tavo {

struct SimProcess {
  int32_t pid;
  std::string name;
  std::string user;
  std::string args;
};

struct SimCpu {
  int32_t id;
  int32_t speedMhz;
  std::string state;  // "online", "offline"
  std::vector<SimProcess> bound;
};

struct SimMemUser {
  std::string name;  // "kernel cage", "ISM segment of <process> (pid <pid>)"
  uint64_t sizeMb;
  bool pinned;  // cannot be moved off the board
};

struct SimMemory {
  uint64_t sizeMb;
  uint64_t base;   // physical address of the first byte
  uint64_t limit;  // first address after the range
  std::vector<SimMemUser> users;
};

struct SimIoClient {
  enum Kind { Network, FileSystem };
  Kind kind;
  std::string name;    // interface ("ce3") or mount point ("/export/io3")
  std::string detail;  // address of the interface, device of the file system
  std::string fsType;  // file systems only
  uint64_t sizeMb;     // file systems only
};

struct SimIoDevice {
  std::string path;    // "/pci@1c6,600000/network@1"
  std::string type;    // "network", "disk", "fibre-channel"
  std::string driver;  // "ce", "sd", "fp"
  int32_t instance;
  std::string shortName;  // "ce3", "c3t0d0", "fp3"
  std::vector<SimIoClient> clients;
};

struct SimResources {
  std::vector<SimCpu> cpus;
  std::vector<SimMemory> mems;
  std::vector<SimIoDevice> ios;
};

// index: 0..35 as simBoardIndex.
SimResources simBoardResources(int index);

// What a board holds, for confirmations and lists: "4 CPUs, 8192 MB memory"
// or "2 I/O devices: ce3, c3t0d0".
std::string simHoldings(const SimResources& res);

}  // namespace tavo

#endif
