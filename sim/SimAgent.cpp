// Sessions, board names, busy marks, state changes and board events.

#include "sim/SimAgent.h"

#include <time.h>
#include <unistd.h>

#include <tavo/TavoLog.h>
#include "sim/SimResources.h"

namespace tavo {

namespace {

char letterOf(AgentRequest& call) { return tavoDomainLetter(call.session().domain); }

// Runs f when the scope is left, unless disarmed.
template <typename F>
class OnExit {
 public:
  // Meant for undoing a step on early returns: the success path calls disarm once the undo is no
  // longer wanted.
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() {
    if (armed_) f_();
  }
  void disarm() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

std::string ownerText(int domain) { return domain == SIM_NO_DOMAIN ? "-" : std::string(1, tavoDomainLetter(domain)); }

// The changes from before to after, one event per board and property.
std::vector<AgentEvent> changes(const SimState& before, const SimState& after, int64_t now, const std::string& user) {
  std::vector<AgentEvent> out;
  for (int i = 0; i < SIM_BOARDS; ++i) {
    const SimBoard& a = before.boards[i];
    const SimBoard& b = after.boards[i];
    auto add = [&](const char* kind, int domain, const std::string& from, const std::string& to) {
      // Compares the texts rather than the stored values, so an unchanged property yields no
      // event.
      if (from != to) out.push_back({now, kind, domain, b.name(), from, to, user});
    };
    // The event goes to the new owner, or to the old one when the board was released: a board
    // going from domain 3 to none is still reported under domain 3.
    const int domain = b.domain != SIM_NO_DOMAIN ? b.domain : a.domain;
    add("owner", domain, ownerText(a.domain), ownerText(b.domain));
    add("receptacle", domain, simReceptacleText(a.receptacle), simReceptacleText(b.receptacle));
    add("occupant", domain, simOccupantText(a.occupant), simOccupantText(b.occupant));
    add("condition", domain, simConditionText(a.condition), simConditionText(b.condition));
  }
  return out;
}

}  // namespace

// Wraps the platform's update so that a state change made through it also yields events. The copy
// taken before change runs is what the new state is compared with. When change returns false, no
// events are gathered.
Status SimAgent::update(const std::function<bool(SimState&)>& change, const std::string& user) {
  std::vector<AgentEvent> events;
  Status saved = platform_.update([&](SimState& s) {
    const SimState before = s;
    if (!change(s)) return false;
    events = changes(before, s, time(nullptr), user);
    return true;
  });
  // Published only after the update succeeded, so listeners do not hear of a change that was not
  // saved.
  if (saved.ok())
    for (const AgentEvent& e : events) hub_.publish(e);
  return saved;
}

SimAgent::SimAgent(SimPlatform& platform) : platform_(platform) {}

int SimAgent::sessionRequest(const AgentSession& session, const std::string& /*locale*/) {
  return session.domain < TAVO_NUM_DOMAINS ? 0 : RAPCM_INVAL;
}

// Returns code so that callers can refuse in a single return statement; the same text goes to the
// requester and to the log.
rapcm_err_t SimAgent::refuse(AgentRequest& call, rapcm_err_t code, const std::string& text) {
  call.setErrorText(text);
  TAVO_LOG(TAVO_CLASS_TRACE, 0, "simulated platform: domain %c: %s", letterOf(call), text);
  return code;
}

rapcm_err_t SimAgent::platformError(AgentRequest& call, const std::string& why) {
  call.setErrorText(why);
  return RAPCM_ERROR;
}

std::string SimAgent::notOfDomain(const std::string& name, int domain) {
  return name + ": not an attachment point of domain " + tavoDomainLetter(domain);
}

std::string SimAgent::busyText(const std::string& name) { return name + ": busy with another operation"; }

// Ownership is tested before the busy mark, so a domain asking about a board it does not own gets
// RAPCM_INVAL and does not learn whether it is busy.
rapcm_err_t SimAgent::checkOwnedIdle(const SimBoard& b, int domain, std::string& text) {
  if (b.domain != domain) {
    text = notOfDomain(b.name(), domain);
    return RAPCM_INVAL;
  }
  if (b.busy()) {
    text = busyText(b.name());
    return RAPCM_BUSY;
  }
  return RAPCM_OK;
}

// Turns names into board indexes, in the order given and with duplicates kept, and leaves the
// state it read in state. That state is a snapshot: markBusy tests owner and busy mark again
// before anything changes. After a refusal, boards may hold the names that came before the bad
// one.
rapcm_err_t SimAgent::resolve(AgentRequest& call, const AgentApIds& apIds, bool allIfNone, bool ownedOnly,
                              std::vector<int>& boards, SimState& state) {
  boards.clear();
  const int domain = static_cast<int>(call.session().domain);
  Status read = platform_.read(state);
  if (!read.ok()) return platformError(call, read.message());
  if (apIds.null || apIds.n <= 0) {
    if (!allIfNone) return refuse(call, RAPCM_INVAL, "no attachment point given");
    for (int i = 0; i < SIM_BOARDS; ++i)
      if (state.boards[i].domain == domain) boards.push_back(i);
    return RAPCM_OK;
  }
  for (const AgentText& name : apIds.names) {
    if (!name) return refuse(call, RAPCM_INVAL, "null attachment point name");
    int index = simBoardIndex(name->c_str());
    if (index < 0) return refuse(call, RAPCM_INVAL, *name + ": no such attachment point");
    int owner = state.boards[index].domain;
    // An unowned board passes when ownedOnly is false; a board of another domain is refused either
    // way.
    if (owner != domain && (ownedOnly || owner != SIM_NO_DOMAIN))
      return refuse(call, RAPCM_INVAL, notOfDomain(*name, domain));
    boards.push_back(index);
  }
  return RAPCM_OK;
}

// Claims the board for one operation. The tests and the mark share one update, so the decision
// rests on the state being changed, not on the one resolve read. check runs only once the board is
// known to be owned and idle, and its text becomes the refusal.
rapcm_err_t SimAgent::markBusy(AgentRequest& call, int index,
                               const std::function<rapcm_err_t(const SimBoard&, std::string&)>& check) {
  const int domain = static_cast<int>(call.session().domain);
  rapcm_err_t rc = RAPCM_OK;
  std::string text;
  Status saved = update(
      [&](SimState& s) {
        SimBoard& b = s.boards[index];
        rc = checkOwnedIdle(b, domain, text);
        if (rc == RAPCM_OK) rc = check(b, text);
        if (rc != RAPCM_OK) return false;
        b.busyPid = getpid();
        return true;
      },
      call.requester());
  // A platform failure is reported first, since rc says only what the tests found.
  if (!saved.ok()) return platformError(call, saved.message());
  return rc == RAPCM_OK ? RAPCM_OK : refuse(call, rc, text);
}

// Removes the busy mark and applies finish in the same update, so the board is not saved as idle
// while still in its old state.
rapcm_err_t SimAgent::clearBusy(AgentRequest& call, int index, const std::function<void(SimBoard&)>& finish) {
  Status saved = update(
      [&](SimState& s) {
        SimBoard& b = s.boards[index];
        b.busyPid = 0;
        if (finish) finish(b);
        return true;
      },
      call.requester());
  if (saved.ok()) return RAPCM_OK;
  // The update that clears the mark could not be saved, so the platform is told to release the
  // board separately; the caller still gets the error.
  platform_.releaseBusy(index);
  return platformError(call, saved.message());
}

rapcm_err_t SimAgent::runMove(AgentRequest& call, const SimMove& move, int index) {
  const std::string name = simBoardName(index);
  rapcm_err_t rc =
      markBusy(call, index, [&](const SimBoard& b, std::string& why) { return simCheckMove(b, move, why); });
  if (rc != RAPCM_OK) return rc;
  // Set up only after markBusy succeeded, or a refused call would clear a mark that belongs to
  // another operation. From here each early return gives the board back.
  OnExit release([&] { clearBusy(call, index, nullptr); });

  // The question is asked between the two updates, with the busy mark alone keeping other
  // operations off the board. A failed confirmation and a "no" both end in RAPCM_NACK, with
  // different texts.
  if (move.confirm) {
    std::string question = std::string(move.title) + " " + name + " (" + simHoldings(simBoardResources(index)) +
                           ") in domain " + letterOf(call) + "?";
    int answer = 0;
    int status = call.callConfirm(question.c_str(), &answer);
    if (status != 0)
      return refuse(
          call, RAPCM_NACK,
          name + ": " + move.verb + " not confirmed: the confirmation failed with status " + std::to_string(status));
    if (answer == 0) return refuse(call, RAPCM_NACK, name + ": " + move.verb + " not confirmed");
  }
  call.callMessage((name + ": " + move.progress).c_str());
  rc = clearBusy(call, index, [&](SimBoard& b) {
    simApplyMove(b, move);
    b.statusTime = time(nullptr);
  });
  if (rc != RAPCM_OK) return rc;
  // The mark is already gone; clearing it again could wipe the mark of an operation that has
  // started since.
  release.disarm();
  call.callMessage((name + ": " + move.done).c_str());
  return RAPCM_OK;
}

rapcm_err_t SimAgent::change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds,
                                   const AgentText& /*options*/, int /*flags*/, long /*lval*/, int /*ival*/) {
  const SimMove* move = simFindMove(cmd);
  if (move == nullptr) return refuse(call, RAPCM_NOTSUPP, "unknown state change command " + std::to_string(cmd));
  std::vector<int> boards;
  SimState state;
  // All names are resolved before the first move, so one bad name refuses the request with no
  // board changed.
  if (rapcm_err_t rc = resolve(call, apIds, false, true, boards, state)) return rc;
  // Boards move one after another and the first failure ends the request without undoing earlier
  // moves: if the second of three is refused, the first keeps its new state and the third is not
  // touched.
  for (int index : boards)
    if (rapcm_err_t rc = runMove(call, *move, index)) return rc;
  return RAPCM_OK;
}

// Assigns a board to a domain or releases it, returning 0 or an error with the reason in why.
// dryRun makes the same tests but stops before the change.
int SimAgent::moveOwner(unsigned domain, int index, bool assign, std::string& why, bool dryRun,
                        const std::string& user) {
  const int d = static_cast<int>(domain);
  const std::string letter(1, tavoDomainLetter(d));
  int rc = 0;
  Status saved = update(
      [&](SimState& s) {
        SimBoard& b = s.boards[index];
        if (assign) {
          // Assigning a board to the domain that already has it succeeds with rc 0, no new status
          // time and no event.
          if (b.domain == d) return false;
          if (b.domain != SIM_NO_DOMAIN) {
            rc = RAPCM_INVAL;
            why = b.name() + " belongs to domain " + tavoDomainLetter(b.domain);
            return false;
          }
          if (dryRun) return false;
          b.domain = d;
        } else {
          if (b.domain != d) {
            rc = RAPCM_INVAL;
            why = b.name() + " is not assigned to domain " + letter;
          } else if (b.busy()) {
            rc = RAPCM_BUSY;
            why = busyText(b.name());
          } else if (b.configured()) {
            rc = RAPCM_INSUFFICIENT_CONDITION;
            why = b.name() + " is configured; unconfigure it first";
          }
          // The tests above run in the order owner, busy, configured, so why names the first
          // obstacle only.
          if (rc != 0 || dryRun) return false;
          b.domain = SIM_NO_DOMAIN;
        }
        b.statusTime = time(nullptr);
        return true;
      },
      user);
  // A failure to save replaces whatever the tests decided.
  if (!saved.ok()) {
    why = saved.message();
    return RAPCM_ERROR;
  }
  return rc;
}

int SimAgent::boardEvent(int code, const char* text) {
  // A null text becomes an empty one, which has no colon and is refused as malformed below.
  const std::string t = text ? text : "";
  auto refused = [&](int status, const std::string& why) {
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "simulated platform: HKB event %d \"%s\" refused: %s", code, t, why);
    return status;
  };
  if (code != 0 && code != 1) return refused(RAPCM_NOTSUPP, "unknown event code");
  size_t colon = t.find(':');
  unsigned domain = 0;
  // Allows one or two digits before the colon, which also keeps the sum below from overflowing.
  bool domainOk = colon != std::string::npos && colon > 0 && colon <= 2;
  for (size_t i = 0; domainOk && i < colon; ++i) {
    domainOk = t[i] >= '0' && t[i] <= '9';
    // "17:" gives 1, then 1 * 10 + 7 = 17. For "1a:" the sum is meaningless, but domainOk is
    // already false and the text is refused before domain is used.
    domain = domain * 10 + static_cast<unsigned>(t[i] - '0');
  }
  if (!domainOk || domain >= TAVO_NUM_DOMAINS) return refused(RAPCM_INVAL, "not <domain 0-17>:<board>");
  int index = simBoardIndex(t.c_str() + colon + 1);
  if (index < 0) return refused(RAPCM_INVAL, "no such board on this platform");
  std::string why;
  // Code 0 assigns and code 1 releases; other codes were turned away above.
  int rc = moveOwner(domain, index, code == 0, why);
  if (rc == RAPCM_ERROR) return rc;  // the state file's failure is logged already
  if (rc != 0) return refused(rc, why);
  TAVO_LOG(TAVO_CLASS_TRACE, 0, "simulated platform: %s %s domain %c", simBoardName(index),
           code == 0 ? "assigned to" : "released from", tavoDomainLetter(domain));
  return 0;
}

}  // namespace tavo
