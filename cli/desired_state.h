#ifndef CLI_DESIRED_STATE_H
#define CLI_DESIRED_STATE_H

// A desired state of boards (rapcm plan/apply, tavo.plan/apply): what each
// named board's owner, receptacle and occupant should be, and the moves
// that take the platform there from where it is.

#include <string>
#include <vector>

#include "cli/platform_view.h"

namespace tavo {

constexpr int kDesiredSchemaVersion = 1;

struct DesiredBoard {
  std::string ap;       // upper case, as the agent names it
  int domain = 0;       // the owner wanted: 0..17, or OWNER_NONE
  int receptacle = -1;  // RAPCM_STAT_CONNECTED or _DISCONNECTED; -1: as it is
  int occupant = -1;    // RAPCM_STAT_CONFIGURED or _UNCONFIGURED; -1: as it is
};

// {"schema_version": 1 (optional), "boards": [{"ap_id", "domain" (0-17, a
// letter, or "none"), "receptacle", "occupant"}]}; receptacle and occupant
// may be left out. Unknown keys and a board named twice are refused, so a
// typo never passes for "leave as it is". False with why naming the entry.
bool parseDesiredState(const std::string& text, std::vector<DesiredBoard>& out, std::string& why);

enum class MoveKind { Assign, Connect, Configure, Unconfigure, Disconnect, Unassign };

struct Move {
  MoveKind kind;
  int domain;  // the domain the request goes to
  std::string from, to;
};

const char* moveName(MoveKind kind);

struct BoardPlan {
  std::string ap;
  int domain = OWNER_NONE;  // its owner now
  std::vector<Move> moves;  // in the order they must run
  int blockedExit = 0;      // not 0: it cannot get there; rapcm's exit status for that
  std::string blocked;      // why ("the receptacle is empty")
};

struct Plan {
  std::vector<BoardPlan> boards;  // in the order of the document
  bool noChanges() const;
  // 0, or the exit status of the first board that cannot get there.
  int blockedExit() const;
};

// The moves from the boards as they are (the platform view) to wanted:
// the owner first (assign), then connect before configure; unconfigure
// before disconnect, both before giving a board up (unassign). A board that
// cannot get there gets no moves and a reason.
Plan planFrom(const std::vector<DesiredBoard>& wanted, const std::vector<OwnedBoard>& now);

// The same against the platform as the agent lists it now. RAPCM_OK, or
// the failed list's status with the agent's text in why.
int makePlan(const std::vector<DesiredBoard>& wanted, Plan& plan, std::string& why);

}  // namespace tavo

#endif
