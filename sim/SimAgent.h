#ifndef SIM_AGENT_H
#define SIM_AGENT_H

// The configuration agent of the simulated platform: every request of a
// session works on the boards of the session's domain in the shared state
// (SimPlatform). A board of another domain, or unassigned, is as invalid for
// a request as a name that is no board (RAPCM_INVAL).
//
// Results: RAPCM_OK; RAPCM_INVAL (no, unknown or foreign attachment point,
// bad argument); RAPCM_INSUFFICIENT_CONDITION (the move is impossible in the
// board's state); RAPCM_BUSY (another operation holds the board); RAPCM_NACK
// (the confirmation was answered 0 or could not be asked); RAPCM_NOTSUPP
// (unknown command or private function); RAPCM_ERROR (a failed self-test, or
// the state file cannot be read or saved). Every result but RAPCM_OK comes
// with an error text.
//
// Requests that name several boards act on them in order and stop at the
// first refusal; the boards before it keep their new state. All names are
// checked first, so an invalid name changes nothing.
//
// While an operation waits for the caller (confirmations, messages) the
// board is marked busy in the shared state, not locked, so other requests
// go on. A mark left by an earlier server is dropped when the service
// starts, and one this process could not clear (a failed write) is ignored
// (SimPlatform::init, releaseBusy).
//
// change_state, test and private_func need at least one name; list_ext and
// ri_init without names cover all of the domain's boards. list_ext with
// listopts "unassigned" (and no names) lists the boards no domain owns. Options of
// change_state, test, list_ext and ri_init, other listopts and flags are
// accepted and not used (ri_init's flags become the snapshot's flags).
//
// Private functions:
//   "set-condition"    options "ok", "failing" or "unknown": sets the
//                      condition of the named boards (not of an empty
//                      receptacle)
//   "reset-condition"  a present board's condition back to "ok"
//   "assign", "unassign"  as the HKB board events, for the session's domain
//                      (the plug-in normally posts these to the HKB service)
//   "check-assign", "check-unassign"  whether the HKB service would take
//                      those events now; changes nothing. The refusal of the
//                      first name it would refuse, with its reason

#include <string>
#include <vector>

#include "agent/AgentHandler.h"
#include "plugin/platform/KelvoEvent.h"
#include "sim/SimMoves.h"
#include "sim/SimPlatform.h"

namespace tavo {

class SimAgent : public AgentHandler {
 public:
  // The agent works on platform, which must outlive it.
  explicit SimAgent(SimPlatform& platform);

  int sessionRequest(const AgentSession& session, const std::string& locale) override;
  rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds, const AgentText& options,
                           int flags, long lval, int ival) override;
  rapcm_err_t private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                           const AgentText& options, int flags) override;
  rapcm_err_t test(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override;
  rapcm_err_t list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, const AgentText& listopts,
                       int flags, std::vector<rapcm_list_data>& list) override;
  rapcm_err_t help(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) override;
  // simApIdCompare: SB boards before IO boards, each by slot number.
  int ap_id_cmp(AgentRequest& call, const AgentText& ap_id1, const AgentText& ap_id2) override;
  int ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) override;

  // A board event of the HKB service, text "<domain>:<name>". Code 0 assigns
  // the board to the domain (again to the same domain is accepted; a board
  // of another domain is refused), code 1 releases it (refused when it is not
  // the domain's, configured or busy). 0, or a positive refusal status:
  // RAPCM_INVAL, RAPCM_BUSY, RAPCM_INSUFFICIENT_CONDITION, RAPCM_NOTSUPP
  // (another code), RAPCM_ERROR (state file). Refusals are logged, the only
  // place their reason shows.
  int boardEvent(int code, const char* text);
  int hkbEvent(const KelvoEventFrame& event) { return boardEvent(event.eventCode(), event.eventText()); }

  // Every change of a board's receptacle, occupant, condition or owner
  // that this agent makes, once it is saved.
  AgentEventHub* eventHub() override { return &hub_; }

 private:
  // The boards named in apIds, all of them the domain's in state (read
  // here); with no names, every board of the domain when allIfNone, else
  // RAPCM_INVAL. ownedOnly false accepts unassigned boards too (assign).
  rapcm_err_t resolve(AgentRequest& call, const AgentApIds& apIds, bool allIfNone, bool ownedOnly,
                      std::vector<int>& boards, SimState& state);
  rapcm_err_t runMove(AgentRequest& call, const SimMove& move, int index);
  rapcm_err_t selfTest(AgentRequest& call, int index);
  rapcm_err_t setCondition(AgentRequest& call, int index, SimCondition condition, bool reset);
  // Assigns (assign true) or releases board index for domain: 0 or a
  // refusal status with why. A dry run only checks.
  int moveOwner(unsigned domain, int index, bool assign, std::string& why, bool dryRun = false,
                const std::string& user = "");

  // Marks the board busy for the session's domain after check (which sees
  // the board and may refuse with a status and why), or refuses. RAPCM_OK,
  // the refusal, or RAPCM_ERROR for the state file.
  rapcm_err_t markBusy(AgentRequest& call, int index,
                       const std::function<rapcm_err_t(const SimBoard&, std::string&)>& check);
  // Clears the busy mark and applies finish to the board in the same write.
  rapcm_err_t clearBusy(AgentRequest& call, int index, const std::function<void(SimBoard&)>& finish);

  // RAPCM_OK when b is the domain's and idle, else RAPCM_INVAL or RAPCM_BUSY
  // with text. Asked again under the state lock before a change: the board
  // may have moved since the names were resolved.
  static rapcm_err_t checkOwnedIdle(const SimBoard& b, int domain, std::string& text);
  static std::string notOfDomain(const std::string& name, int domain);
  static std::string busyText(const std::string& name);

  // Sets the error text and returns code; the refusal is traced.
  rapcm_err_t refuse(AgentRequest& call, rapcm_err_t code, const std::string& text);
  // The state file could not be used; SimPlatform has logged why.
  rapcm_err_t platformError(AgentRequest& call, const std::string& why);

  // SimPlatform::update that publishes what the change did to the boards,
  // as asked by user ("" when not known).
  Status update(const std::function<bool(SimState&)>& change, const std::string& user = "");

  SimPlatform& platform_;
  AgentEventHub hub_;
};

}  // namespace tavo

#endif
