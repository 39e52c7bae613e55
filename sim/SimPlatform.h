#ifndef SIM_PLATFORM_H
#define SIM_PLATFORM_H

// The simulated server: 18 domains (0..17, letters A..R) and 36 boards, the
// CPU/memory boards SB0..SB17 and the I/O boards IO0..IO17. Each board is
// unassigned or assigned to one domain and has a receptacle state, an
// occupant state, a condition and a busy mark.
//
// The platform lives in <root>/platform.state, shared by every process that
// uses the same root. SimPlatform reads it under a shared flock and changes
// it under an exclusive one on <root>/platform.lock, and replaces the file
// atomically, so concurrent users see one platform and a crash leaves the
// previous state in place.
//
// The board model and its names are in SimBoards.cpp; SimPlatform and its
// state file in SimPlatform.cpp.

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tavo/TavoPaths.h>
#include "base/Status.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

#define SIM_SLOTS 18
#define SIM_BOARDS (2 * SIM_SLOTS)
#define SIM_NO_DOMAIN (-1)

enum class SimKind { CpuMem, Io };  // SB, IO
enum class SimReceptacle { Empty, Disconnected, Connected };
enum class SimOccupant { Unconfigured, Configured };
enum class SimCondition { Unknown, Ok, Failing };

struct SimBoard {
  SimKind kind = SimKind::CpuMem;
  int slot = 0;                // 0..17
  int domain = SIM_NO_DOMAIN;  // owner, or SIM_NO_DOMAIN
  SimReceptacle receptacle = SimReceptacle::Empty;
  SimOccupant occupant = SimOccupant::Unconfigured;
  SimCondition condition = SimCondition::Unknown;
  pid_t busyPid = 0;       // process running an operation on it; 0 when idle
  int64_t statusTime = 0;  // seconds since the epoch of the last change

  std::string name() const;  // "SB3", "IO12"
  const char* apType() const { return kind == SimKind::CpuMem ? "CPU" : "IO"; }
  const char* apClass() const { return kind == SimKind::CpuMem ? "cpu/mem" : "io"; }
  bool busy() const { return busyPid != 0; }
  bool configured() const { return occupant == SimOccupant::Configured; }
};

// Every board once, in the natural order: SB0..SB17, then IO0..IO17.
struct SimState {
  std::array<SimBoard, SIM_BOARDS> boards;

  // The board of that name, or null for a name that is no board.
  SimBoard* find(const std::string& name);
  const SimBoard* find(const std::string& name) const;

  // The platform as first installed; every status time is now.
  static SimState defaults(int64_t now);
};

// 0..35 in the natural order for "SB0".."SB17", "IO0".."IO17"; -1 otherwise
// (lower case, leading zeros and trailing characters are not board names).
int simBoardIndex(const char* name);
std::string simBoardName(int index);

// Texts used in the state file, in lists and in messages.
const char* simReceptacleText(SimReceptacle r);  // "empty", "disconnected", "connected"
const char* simOccupantText(SimOccupant o);      // "unconfigured", "configured"
const char* simConditionText(SimCondition c);    // "unknown", "ok", "failing"
bool simParseReceptacle(const std::string& text, SimReceptacle& r);
bool simParseOccupant(const std::string& text, SimOccupant& o);
bool simParseCondition(const std::string& text, SimCondition& c);

// Natural order of attachment-point names: SB boards before IO boards, each
// by slot number; other names after them, by letter prefix, then by the
// number that follows it (so X2 before X10), then by plain text. A null name
// sorts first. Negative, 0 or positive.
int simApIdCompare(const char* a, const char* b);

// The text form of the state file (first line "tavo-sim-platform 1").
std::string simFormatState(const SimState& state);
// EBADMSG, its message naming the line, for text that is not a complete,
// consistent platform of this version.
Status simParseState(const std::string& text, SimState& state);

class SimPlatform {
 public:
  // State in <root>/platform.state, lock on <root>/platform.lock.
  explicit SimPlatform(const std::string& root);

  const std::string& statePath() const { return statePath_; }
  const std::string& lockPath() const { return lockPath_; }

  // The current platform, the default one while no state file exists. Fails
  // (logged) when the file cannot be read or is corrupt.
  Status read(SimState& state) const;

  // Read-modify-write under the exclusive lock: change sees the current
  // platform and returns true to have it saved. Fails (logged) when the
  // state cannot be read or saved; change is not called when it cannot be
  // read, and nothing is saved when it returns false.
  Status update(const std::function<bool(SimState&)>& change);

  // Saves the default platform if there is no state file yet, so its status
  // times stay put, and checks an existing one, dropping every busy mark in
  // it. Called by the process that serves the root, once it holds the serve
  // lock: only that process marks boards, so a mark from before is stale.
  // EBADMSG for a corrupt file; else the errno of the failed file
  // operation (logged).
  Status init();

  // An operation of this process on board index has ended, but the write
  // that clears its busy mark failed (a full disk): the mark is left out of
  // every state this object reads and goes from the file with the next
  // change saved, so the board is as the file last recorded it and idle.
  void releaseBusy(int index);

 private:
  // Clears the released marks in state; the boards it covered.
  std::vector<int> dropReleased(SimState& state) const;

  // May be taken while the state file's lock is held, never the other way
  // round.
  struct Released {
    TavoMutex mu;
    std::set<int> boards GUARDED_BY(mu);
  };
  std::shared_ptr<Released> released_ = std::make_shared<Released>();
  std::string root_;
  std::string statePath_;
  std::string tempPath_;
  std::string lockPath_;
};

// For tests: called after the temporary file is written and synced and
// before it is renamed over the state file (a crash there must leave the old
// state readable). Null removes it.
typedef void (*SimBeforeRenameHook)();
void simPlatformSetBeforeRenameHook(SimBeforeRenameHook hook);

}  // namespace tavo

#endif
