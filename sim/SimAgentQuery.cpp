// The requests that only read the platform: list, compare, help, snapshot.

#include <stdio.h>
#include <string.h>

#include "sim/SimAgent.h"
#include "sim/SimResources.h"
#include "sim/SimSnapshot.h"

namespace tavo {

namespace {

// help sends each entry as a message of its own. The board ranges and function names are plain
// text, so a change to the slots or to private_func has to be repeated here.
const char* const kHelp[] = {
    "Simulated platform: boards SB0-SB17 (CPU/memory) and IO0-IO17 (I/O), each in one domain or unassigned.",
    "State changes:",
    "  connect      disconnected -> connected (an empty receptacle cannot be connected)",
    "  disconnect   connected and unconfigured -> disconnected (asks for confirmation)",
    "  configure    connected -> configured (not while the condition is failing)",
    "  unconfigure  configured -> unconfigured (asks for confirmation)",
    "Private functions:",
    "  assign, unassign             give a board to the domain or release it (HKB service)",
    "  set-condition ok|failing|unknown  set the condition of the named boards (option text)",
    "  reset-condition              condition back to ok",
    "  check-assign, check-unassign  whether the HKB service would take the board event now",
    "Test: self-test of connected boards; a failing board fails it.",
    "List: the domain's boards in natural order (SB before IO, by slot), or the named ones;",
    "  list option \"unassigned\": the boards no domain owns.",
};

// Compared with the whole list option, without trimming or ignoring case.
const char kListUnassigned[] = "unassigned";

// Cuts text that does not fit and always terminates it: with size 8, "configured" becomes
// "configu". The size must be that of the destination array. Passing the text through "%s" keeps a
// percent sign in it from being read as a format.
void copyText(char* dst, size_t size, const std::string& text) { snprintf(dst, size, "%s", text.c_str()); }

// Without a default label, compilers can warn when an enumerator is added but not handled.
// Connected leaves the switch and takes the return at the end.
int32_t listState(SimReceptacle r) {
  switch (r) {
    case SimReceptacle::Empty:
      return RAPCM_STAT_EMPTY;
    case SimReceptacle::Disconnected:
      return RAPCM_STAT_DISCONNECTED;
    case SimReceptacle::Connected:
      break;
  }
  return RAPCM_STAT_CONNECTED;
}

// Unknown shares the final return, so a value outside the enumeration would also be listed as
// unknown.
int32_t listCondition(SimCondition c) {
  switch (c) {
    case SimCondition::Ok:
      return RAPCM_COND_OK;
    case SimCondition::Failing:
      return RAPCM_COND_FAILING;
    case SimCondition::Unknown:
      break;
  }
  return RAPCM_COND_UNKNOWN;
}

// Builds the list entry of one board. The index must be the board's own, since the holdings are
// looked up by index and not through b.
rapcm_list_data listRecord(const SimBoard& b, int index) {
  rapcm_list_data d;
  // Zeroes the whole record first, so that fields not set below hold zero and not stack contents.
  memset(&d, 0, sizeof d);
  copyText(d.ap_log_id, sizeof d.ap_log_id, b.name());
  copyText(d.ap_phys_id, sizeof d.ap_phys_id, "/platform/board/" + b.name());
  copyText(d.ap_class, sizeof d.ap_class, b.apClass());
  copyText(d.ap_type, sizeof d.ap_type, b.apType());
  d.ap_r_state = listState(b.receptacle);
  d.ap_o_state = b.configured() ? RAPCM_STAT_CONFIGURED : RAPCM_STAT_UNCONFIGURED;
  d.ap_cond = listCondition(b.condition);
  d.ap_busy = b.busy() ? 1 : 0;
  d.ap_status_time = b.statusTime;
  // The resources depend on the index alone, so the receptacle has to be tested here or an empty
  // one would be listed with holdings.
  std::string info =
      b.receptacle == SimReceptacle::Empty ? std::string("empty receptacle") : simHoldings(simBoardResources(index));
  copyText(d.ap_info, sizeof d.ap_info, info);
  return d;
}

}  // namespace

rapcm_err_t SimAgent::list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& /*options*/,
                               const AgentText& listopts, int /*flags*/, std::vector<rapcm_list_data>& list) {
  list.clear();
  std::vector<int> boards;
  SimState state;
  if (listopts && *listopts == kListUnassigned) {
    if (!apIds.null && apIds.n > 0) return refuse(call, RAPCM_INVAL, "a list of unassigned boards takes no names");
    Status read = platform_.read(state);
    if (!read.ok()) return platformError(call, read.message());
    for (int i = 0; i < SIM_BOARDS; ++i)
      if (state.boards[i].domain == SIM_NO_DOMAIN) list.push_back(listRecord(state.boards[i], i));
    return RAPCM_OK;
  }
  if (rapcm_err_t rc = resolve(call, apIds, true, true, boards, state)) return rc;
  for (int index : boards) list.push_back(listRecord(state.boards[index], index));
  return RAPCM_OK;
}

int SimAgent::ap_id_cmp(AgentRequest& /*call*/, const AgentText& ap_id1, const AgentText& ap_id2) {
  // A missing name is passed on as a null pointer, which simApIdCompare orders before any name.
  return simApIdCompare(ap_id1 ? ap_id1->c_str() : nullptr, ap_id2 ? ap_id2->c_str() : nullptr);
}

namespace {

// What a named board is and which moves its state allows now.
std::string boardHelp(const SimBoard& b) {
  std::string moves;
  if (b.receptacle == SimReceptacle::Disconnected) moves = "connect";
  if (b.receptacle == SimReceptacle::Connected && !b.configured()) moves = "configure, disconnect";
  if (b.configured()) moves = "unconfigure";
  if (!b.configured()) moves += std::string(moves.empty() ? "" : ", ") + "unassign";
  return b.name() + " (" + (b.kind == SimKind::CpuMem ? "CPU/memory" : "I/O") + " board): receptacle " +
         simReceptacleText(b.receptacle) + ", occupant " + simOccupantText(b.occupant) +
         "; moves now: " + (moves.empty() ? "none" : moves);
}

}  // namespace

rapcm_err_t SimAgent::help(AgentRequest& call, const AgentApIds& apIds, const AgentText& /*options*/, int /*flags*/) {
  // Named boards: their own help, not the whole text.
  if (!apIds.null && apIds.n > 0) {
    std::vector<int> boards;
    SimState state;
    if (rapcm_err_t rc = resolve(call, apIds, false, true, boards, state)) return rc;
    for (int index : boards) call.callMessage(boardHelp(state.boards[index]).c_str());
    return RAPCM_OK;
  }
  for (const char* line : kHelp) call.callMessage(line);
  return RAPCM_OK;
}

int SimAgent::ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) {
  packed.clear();
  std::vector<int> boards;
  SimState state;
  if (rapcm_err_t rc = resolve(call, apIds, true, true, boards, state)) return rc;
  Status packedOk = simPackSnapshot(state, static_cast<int>(call.session().domain), boards, flags, packed);
  if (!packedOk.ok()) return platformError(call, packedOk.message());
  return RAPCM_OK;
}

}  // namespace tavo
