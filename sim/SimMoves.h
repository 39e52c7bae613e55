#ifndef SIM_MOVES_H
#define SIM_MOVES_H

// The state machine of one board under the commands of rapcm_change_state.
//
//   connect      disconnected -> connected (an empty receptacle cannot be)
//   disconnect   connected, unconfigured -> disconnected (a configured board
//                must be unconfigured first)
//   configure    connected, unconfigured -> configured (not while failing)
//   unconfigure  configured -> connected, unconfigured
//
// Every other move is impossible and refused with
// RAPCM_INSUFFICIENT_CONDITION; the board's condition matters only for
// configure. Disconnect and unconfigure take resources away from the domain
// and are confirmed by the caller first.

#include <string>

#include <tavo/rapcm.h>
#include "sim/SimPlatform.h"

namespace tavo {

struct SimMove {
  rapcm_cmd_t cmd;
  const char* verb;      // "connect"
  const char* title;     // "Connect", opening a confirmation
  const char* progress;  // "connecting"
  const char* done;      // "connected"
  bool confirm;
};

// The move of a command 3..6, or null.
const SimMove* simFindMove(rapcm_cmd_t cmd);

// RAPCM_OK when b can make the move, else RAPCM_INSUFFICIENT_CONDITION with
// why ("SB6: cannot connect: the receptacle is empty").
rapcm_err_t simCheckMove(const SimBoard& b, const SimMove& move, std::string& why);

// Makes a move that simCheckMove allowed.
void simApplyMove(SimBoard& b, const SimMove& move);

}  // namespace tavo

#endif
