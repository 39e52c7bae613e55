/*
 * Decides whether a board can make a move and then makes it, in memory only. A caller finds the
 * move with simFindMove, asks simCheckMove, and calls simApplyMove only after RAPCM_OK, since that
 * one tests nothing. The busy mark and statusTime are neither looked at nor changed here.
 */
#include "sim/SimMoves.h"

namespace tavo {

namespace {

const SimMove kMoves[] = {
    {RAPCM_CMD_CONNECT, "connect", "Connect", "connecting", "connected", false},
    {RAPCM_CMD_DISCONNECT, "disconnect", "Disconnect", "disconnecting", "disconnected", true},
    {RAPCM_CMD_CONFIGURE, "configure", "Configure", "configuring", "configured", false},
    {RAPCM_CMD_UNCONFIGURE, "unconfigure", "Unconfigure", "unconfiguring", "unconfigured", true},
};

// Why b cannot make the move, or null when it can.
const char* obstacle(const SimBoard& b, rapcm_cmd_t cmd) {
  bool empty = b.receptacle == SimReceptacle::Empty;
  bool connected = b.receptacle == SimReceptacle::Connected;
  switch (cmd) {
    case RAPCM_CMD_CONNECT:
      if (empty) return "the receptacle is empty";
      if (connected) return "already connected";
      return nullptr;
    case RAPCM_CMD_DISCONNECT:
      // Comes before the connection test so that a configured board, which is connected as well,
      // is told what to do first.
      if (b.configured()) return "it is configured; unconfigure it first";
      if (!connected) return "not connected";
      return nullptr;
    case RAPCM_CMD_CONFIGURE:
      if (b.configured()) return "already configured";
      // An empty receptacle is named as such, because the advice to connect first would only lead
      // to another refusal.
      if (!connected) return empty ? "the receptacle is empty" : "not connected; connect it first";
      if (b.condition == SimCondition::Failing) return "its condition is failing";
      return nullptr;
    case RAPCM_CMD_UNCONFIGURE:
      if (!b.configured()) return "not configured";
      return nullptr;
  }
  return "unknown command";
}

}  // namespace

const SimMove* simFindMove(rapcm_cmd_t cmd) {
  for (const SimMove& m : kMoves)
    if (m.cmd == cmd) return &m;
  return nullptr;
}

rapcm_err_t simCheckMove(const SimBoard& b, const SimMove& move, std::string& why) {
  const char* reason = obstacle(b, move.cmd);
  if (reason == nullptr) return RAPCM_OK;
  why = b.name() + ": cannot " + move.verb + ": " + reason;
  return RAPCM_INSUFFICIENT_CONDITION;
}

void simApplyMove(SimBoard& b, const SimMove& move) {
  switch (move.cmd) {
    case RAPCM_CMD_CONNECT:
      b.receptacle = SimReceptacle::Connected;
      break;
    case RAPCM_CMD_DISCONNECT:
      b.receptacle = SimReceptacle::Disconnected;
      break;
    case RAPCM_CMD_CONFIGURE:
      // Rests on the earlier check: simParseState rejects a board that is configured but not
      // connected, and with it the whole state file.
      b.occupant = SimOccupant::Configured;
      break;
    case RAPCM_CMD_UNCONFIGURE:
      b.occupant = SimOccupant::Unconfigured;
      break;
  }
}

}  // namespace tavo
