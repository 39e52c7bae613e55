/*
 * Turns a JSON list of wanted board states into a plan of moves. parseDesiredState checks the text
 * and yields one DesiredBoard per entry; makePlan reads the boards as they are now and planFrom
 * pairs the two by name, with planBoard working out each board's part. A board's plan holds its
 * moves in the order they must be made, or a block with exit status and reason, never both. All of
 * it rests on one reading of the platform and no move is made here, so a board can have changed by
 * the time the plan is applied.
 */
#include "cli/desired_state.h"

#include <string.h>

#include <algorithm>

#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/options.h"

namespace tavo {

namespace {

using Json = nlohmann::json;

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool fail(std::string& why, const std::string& text) {
  why = text;
  return false;
}

// "none" (or "-") for a board no domain should own.
bool parseOwner(const Json& v, int& domain) {
  if (v.is_number_integer()) {
    // Read as long long so that a huge number is not cut down into the valid range: 4294967296 as
    // a 32-bit int would pass for domain 0.
    long long d = v.get<long long>();
    domain = d >= 0 && d < TAVO_NUM_DOMAINS ? int(d) : -2;
    return domain >= 0;
  }
  if (!v.is_string()) return false;
  std::string s = v.get<std::string>();
  if (s == "none" || s == "-") {
    domain = OWNER_NONE;
    return true;
  }
  domain = parseDomain(s);
  return domain >= 0;
}

bool parseWord(const Json& v, const char* a, int aState, const char* b, int bState, int& state) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  // A word that is neither a nor b gives -1 and fails, which relies on both state constants being
  // 0 or more.
  state = s == a ? aState : s == b ? bState : -1;
  return state >= 0;
}

bool parseBoard(const Json& e, size_t i, DesiredBoard& b, std::string& why) {
  const std::string at = "boards[" + std::to_string(i) + "]";
  if (!e.is_object()) return fail(why, at + ": not an object");
  for (auto it = e.begin(); it != e.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "ap_id") {
      if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() >= RAPCM_AP_LOG_LEN)
        return fail(why, at + ": ap_id must be a board name such as SB3");
      b.ap = upper(v.get<std::string>());
    } else if (k == "domain") {
      if (!parseOwner(v, b.domain)) return fail(why, at + ": domain must be 0-17, a letter A-R or \"none\"");
    } else if (k == "receptacle") {
      if (!parseWord(v, "connected", RAPCM_STAT_CONNECTED, "disconnected", RAPCM_STAT_DISCONNECTED, b.receptacle))
        return fail(why, at + ": receptacle must be \"connected\" or \"disconnected\"");
    } else if (k == "occupant") {
      if (!parseWord(v, "configured", RAPCM_STAT_CONFIGURED, "unconfigured", RAPCM_STAT_UNCONFIGURED, b.occupant))
        return fail(why, at + ": occupant must be \"configured\" or \"unconfigured\"");
    } else {
      return fail(why, at + ": unknown key \"" + k + "\" (ap_id, domain, receptacle, occupant)");
    }
  }
  if (b.ap.empty()) return fail(why, at + ": no ap_id");
  if (!e.contains("domain"))
    return fail(why, at + " (" + b.ap + "): no domain (the owner it should have, or \"none\")");
  return true;
}

// Drops the moves collected so far, so that a board that cannot reach its goal is not taken half
// way. exitStatus must not be 0, since blockedExit == 0 is what marks a board as free to go.
void block(BoardPlan& p, int exitStatus, const std::string& why) {
  p.moves.clear();
  p.blockedExit = exitStatus;
  p.blocked = why;
}

// The state moves of a board in domain d, appended to p.
void stateMoves(BoardPlan& p, int d, const rapcm_list_data& now, int wantR, int wantO) {
  // The order of the steps below is the order of the moves: unconfigure, connect, configure,
  // disconnect. A connected, configured board that should be disconnected gets unconfigure, then
  // disconnect; a disconnected one that should be configured gets connect, then configure. A
  // wanted state equal to the present one adds no move.
  const int r = now.ap_r_state, o = now.ap_o_state;
  if (wantO == RAPCM_STAT_CONFIGURED && wantR == RAPCM_STAT_DISCONNECTED)
    return block(p, EXIT_INVALID, "a disconnected board cannot be configured");
  if ((wantR == RAPCM_STAT_CONNECTED || wantO == RAPCM_STAT_CONFIGURED) && r == RAPCM_STAT_EMPTY)
    return block(p, EXIT_OTHER, "the receptacle is empty");
  if (wantO == RAPCM_STAT_UNCONFIGURED && o == RAPCM_STAT_CONFIGURED)
    p.moves.push_back({MoveKind::Unconfigure, d, "configured", "unconfigured"});
  if (wantR == RAPCM_STAT_CONNECTED && r == RAPCM_STAT_DISCONNECTED)
    p.moves.push_back({MoveKind::Connect, d, "disconnected", "connected"});
  if (wantO == RAPCM_STAT_CONFIGURED && o != RAPCM_STAT_CONFIGURED) {
    if (now.ap_cond == RAPCM_COND_FAILING) return block(p, EXIT_OTHER, "its condition is failing");
    p.moves.push_back({MoveKind::Configure, d, "unconfigured", "configured"});
  }
  if (wantR == RAPCM_STAT_DISCONNECTED && r == RAPCM_STAT_CONNECTED)
    p.moves.push_back({MoveKind::Disconnect, d, "connected", "disconnected"});
}

// Works out the moves for one board; now is null when the platform has no board of that name. For
// example, an unowned, disconnected, unconfigured board wanted configured in domain 3 gets wantR
// raised to connected, and then the moves assign (- to D), connect and configure, all in domain 3.
BoardPlan planBoard(const DesiredBoard& want, const OwnedBoard* now) {
  BoardPlan p;
  p.ap = want.ap;
  if (now == nullptr) {
    block(p, EXIT_INVALID, "no such attachment point");
    return p;
  }
  p.domain = now->domain;
  const rapcm_list_data& d = now->data;
  // A negative wanted state means the document did not give one, so the present state is kept
  // unless a rule below changes it.
  int wantR = want.receptacle >= 0 ? want.receptacle : d.ap_r_state;
  int wantO = want.occupant >= 0 ? want.occupant : d.ap_o_state;
  // A board is unconfigured before it is disconnected or given up.
  if (want.occupant < 0 && (want.receptacle == RAPCM_STAT_DISCONNECTED || want.domain == OWNER_NONE))
    wantO = RAPCM_STAT_UNCONFIGURED;
  // A disconnected board to be configured is connected first.
  if (want.occupant == RAPCM_STAT_CONFIGURED && want.receptacle < 0 && d.ap_r_state == RAPCM_STAT_DISCONNECTED)
    wantR = RAPCM_STAT_CONNECTED;

  // A board is not moved straight from one domain to another: a different present owner blocks the
  // plan.
  if (want.domain != OWNER_NONE && now->domain != OWNER_NONE && now->domain != want.domain) {
    block(p, EXIT_INVALID, "it belongs to domain " + ownerLetter(now->domain));
    return p;
  }
  if (want.domain == OWNER_NONE) {
    if (wantO == RAPCM_STAT_CONFIGURED) {
      block(p, EXIT_INVALID, "a board no domain owns cannot be configured");
      return p;
    }
    // State changes are requests to a domain, so a board that has no owner and should get none can
    // only stay as it is.
    if (now->domain == OWNER_NONE) {
      if (wantR != d.ap_r_state) block(p, EXIT_INVALID, "no domain owns it: assign it to a domain to change its state");
      return p;
    }
    stateMoves(p, now->domain, d, wantR, wantO);
    // Unassign comes last because the state moves before it go through the domain that still owns
    // the board.
    if (p.blockedExit == 0) p.moves.push_back({MoveKind::Unassign, now->domain, ownerLetter(now->domain), "-"});
  } else {
    // Assign comes first because the state moves after it are addressed to the new owner.
    if (now->domain == OWNER_NONE) p.moves.push_back({MoveKind::Assign, want.domain, "-", ownerLetter(want.domain)});
    stateMoves(p, want.domain, d, wantR, wantO);
  }
  // Busy matters only if there is something to do; a busy board that is already as wanted passes
  // without a block.
  if (p.blockedExit == 0 && !p.moves.empty() && d.ap_busy) block(p, EXIT_BUSY, "busy with another operation");
  return p;
}

}  // namespace

// On failure why holds the reason, and out may already hold the entries read before the bad one,
// so callers must not use it then.
bool parseDesiredState(const std::string& text, std::vector<DesiredBoard>& out, std::string& why) {
  out.clear();
  // With exceptions off, a syntax error comes back as a discarded value, which the next line
  // tests.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(why, "not a JSON document");
  if (!doc.is_object()) return fail(why, "the document must be an object with \"boards\"");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "schema_version") {
      if (!it.value().is_number_integer() || it.value().get<long long>() != kDesiredSchemaVersion)
        return fail(why, "schema_version must be " + std::to_string(kDesiredSchemaVersion));
    } else if (it.key() != "boards") {
      return fail(why, "unknown key \"" + it.key() + "\" (schema_version, boards)");
    }
  }
  if (!doc.contains("boards") || !doc["boards"].is_array()) return fail(why, "\"boards\" must be a list");
  const Json& boards = doc["boards"];
  for (size_t i = 0; i < boards.size(); ++i) {
    DesiredBoard b;
    if (!parseBoard(boards[i], i, b, why)) return false;
    // Names were put in upper case by parseBoard, so "sb3" and "SB3" count as the same board.
    for (const DesiredBoard& seen : out)
      if (seen.ap == b.ap) return fail(why, "boards[" + std::to_string(i) + "]: " + b.ap + " is named twice");
    out.push_back(b);
  }
  return true;
}

const char* moveName(MoveKind kind) {
  switch (kind) {
    case MoveKind::Assign:
      return "assign";
    case MoveKind::Connect:
      return "connect";
    case MoveKind::Configure:
      return "configure";
    case MoveKind::Unconfigure:
      return "unconfigure";
    case MoveKind::Disconnect:
      return "disconnect";
    case MoveKind::Unassign:
      break;
  }
  return "unassign";
}

// A blocked board counts as a change, so a plan with only blocked boards is not mistaken for one
// with nothing to do.
bool Plan::noChanges() const {
  for (const BoardPlan& b : boards)
    if (!b.moves.empty() || b.blockedExit != 0) return false;
  return true;
}

int Plan::blockedExit() const {
  for (const BoardPlan& b : boards)
    if (b.blockedExit != 0) return b.blockedExit;
  return 0;
}

Plan planFrom(const std::vector<DesiredBoard>& wanted, const std::vector<OwnedBoard>& now) {
  Plan plan;
  for (const DesiredBoard& w : wanted) {
    auto it = std::find_if(now.begin(), now.end(), [&](const OwnedBoard& b) {
      // The length limit keeps the comparison inside the fixed-size ap_log_id. Case matters here,
      // and the wanted name is in upper case.
      return strncmp(b.data.ap_log_id, w.ap.c_str(), sizeof b.data.ap_log_id) == 0;
    });
    plan.boards.push_back(planBoard(w, it == now.end() ? nullptr : &*it));
  }
  return plan;
}

int makePlan(const std::vector<DesiredBoard>& wanted, Plan& plan, std::string& why) {
  std::vector<OwnedBoard> now;
  int rc = platformBoards(true, true, now, why);
  // When the boards cannot be read, plan is left untouched and the status goes back to the caller.
  if (rc != RAPCM_OK) return rc;
  plan = planFrom(wanted, now);
  return RAPCM_OK;
}

}  // namespace tavo
