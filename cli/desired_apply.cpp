/*
 * Carries out a plan and renders it as JSON or text. applyPlan walks the boards in plan order and
 * passes their moves to the caller's runner, for which runMove is the version that talks to the
 * agent. Assign and unassign go out as private functions, the other moves as state changes. A
 * failed reply is turned into the board's Failure, and moves already made are not taken back.
 */
#include "cli/desired_apply.h"

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include "cli/ap_ids.h"
#include "cli/board_events.h"
#include "cli/json_out.h"

namespace tavo {

namespace {

rapcm_cmd_t commandOf(MoveKind kind) {
  switch (kind) {
    case MoveKind::Connect:
      return RAPCM_CMD_CONNECT;
    case MoveKind::Disconnect:
      return RAPCM_CMD_DISCONNECT;
    case MoveKind::Configure:
      return RAPCM_CMD_CONFIGURE;
    // Only Unconfigure should get here: runMove handles Assign and Unassign before it calls this,
    // and they would otherwise come out as an unconfigure.
    default:
      return RAPCM_CMD_UNCONFIGURE;
  }
}

}  // namespace

Reply runMove(const std::string& ap, const Move& m, rapcm_confirm* confirm, rapcm_msg* message) {
  ApIds ids({ap});
  char* err = nullptr;
  Reply r;
  if (m.kind == MoveKind::Assign || m.kind == MoveKind::Unassign) {
    r.status = rapcm_private_func(unsigned(m.domain), moveName(m.kind), RAPCM_BOARD_ID_LOGICAL, ids.count(),
                                  ids.array(), nullptr, confirm, message, &err, 0);
    r.text = taken(err);
    // The check is asked only when the agent gave no words of its own, so a text it did give is
    // never replaced.
    if (r.status != RAPCM_OK && r.text.empty()) explainBoardEventRefusal(m.domain, moveName(m.kind), {ap}, r);
    return r;
  }
  r.status = rapcm_change_state(unsigned(m.domain), commandOf(m.kind), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                nullptr, confirm, message, &err, 0, 0, 0);
  r.text = taken(err);
  return r;
}

int applyPlan(const Plan& plan, bool keepGoing, const MoveRunner& run, std::vector<BoardOutcome>& outcomes) {
  outcomes.clear();
  // Outcomes are created for all boards up front, so outcomes[i] belongs to plan.boards[i] and the
  // boards behind an early stop still appear, as not tried.
  for (const BoardPlan& b : plan.boards) {
    BoardOutcome o;
    o.ap = b.ap;
    outcomes.push_back(o);
  }
  if (plan.noChanges()) {
    for (BoardOutcome& o : outcomes) {
      o.state = BoardState::Done;
      o.note = "no change";
    }
    return 0;
  }
  int status = 0;
  for (size_t i = 0; i < plan.boards.size(); ++i) {
    const BoardPlan& b = plan.boards[i];
    BoardOutcome& o = outcomes[i];
    if (b.blockedExit != 0) {
      o.state = BoardState::Failed;
      o.failure.exitStatus = b.blockedExit;
      o.failure.reason = "cannot get there";
      o.failure.agentText = b.ap + ": " + b.blocked;
      o.failure.ap = b.ap;
    } else {
      // Done is set in advance and a failed move overwrites it, so a board whose moves all
      // succeed, or that has none, needs no further step.
      o.state = BoardState::Done;
      if (b.moves.empty()) o.note = "no change";
      for (const Move& m : b.moves) {
        Reply r = run(b.ap, m);
        o.messages.insert(o.messages.end(), r.messages.begin(), r.messages.end());
        // A reply counts as success only if its cause is 0 too.
        if (r.status == RAPCM_OK && r.cause == 0) continue;
        // describeFailure takes the domain from Options, and a move carries its own, so a fresh
        // Options is filled for each failure.
        Options opts;
        opts.domain = m.domain;
        o.state = BoardState::Failed;
        o.failure = describeFailure(opts, r, {b.ap});
        o.failure.reason = std::string(moveName(m.kind)) + ": " + o.failure.reason;
        break;
      }
    }
    if (o.state == BoardState::Failed) {
      if (status == 0) status = o.failure.exitStatus;
      if (!keepGoing) break;
    }
  }
  return status;
}

nlohmann::ordered_json planJson(const Plan& plan) {
  Json boards = Json::array();
  for (const BoardPlan& b : plan.boards) {
    // A blocked board has no moves but must still be listed, hence both conditions.
    if (b.moves.empty() && b.blockedExit == 0) continue;
    Json moves = Json::array();
    for (const Move& m : b.moves)
      moves.push_back({{"action", moveName(m.kind)},
                       {"domain", m.domain},
                       {"domain_letter", ownerLetter(m.domain)},
                       {"from", m.from},
                       {"to", m.to}});
    Json blocked = Json::object();
    if (b.blockedExit != 0) blocked = {{"code", b.blockedExit}, {"message", b.blocked}};
    boards.push_back({{"ap_id", b.ap},
                      {"domain", b.domain},
                      {"domain_letter", ownerLetter(b.domain)},
                      {"moves", moves},
                      {"blocked", blocked}});
  }
  return {{"changes", !plan.noChanges()}, {"boards", boards}};
}

std::vector<std::string> planLines(const Plan& plan) {
  std::vector<std::string> lines;
  for (const BoardPlan& b : plan.boards) {
    if (b.blockedExit != 0) lines.push_back(b.ap + ": cannot get there: " + b.blocked);
    for (const Move& m : b.moves) {
      if (m.kind == MoveKind::Assign)
        lines.push_back(b.ap + ": assign to domain " + m.to);
      else if (m.kind == MoveKind::Unassign)
        lines.push_back(b.ap + ": unassign from domain " + m.from);
      else
        lines.push_back(b.ap + ": " + moveName(m.kind) + " in domain " + ownerLetter(m.domain) + " (" + m.from +
                        " -> " + m.to + ")");
    }
  }
  if (lines.empty()) lines.push_back("no changes");
  return lines;
}

}  // namespace tavo
