// Self-test and the private functions.

#include <stdio.h>
#include <time.h>

#include "sim/SimAgent.h"
#include "sim/SimResources.h"

namespace tavo {

namespace {

// What the self-test exercises on a board, in order.
std::vector<std::string> testedParts(const SimResources& res) {
  // Processors come first, then memory, then I/O devices. selfTest reports the parts in this
  // order, and a board marked failing is failed on the first of them.
  std::vector<std::string> parts;
  for (const SimCpu& c : res.cpus)
    parts.push_back("CPU " + std::to_string(c.id) + " (" + std::to_string(c.speedMhz) + " MHz)");
  for (const SimMemory& m : res.mems) {
    char base[32];
    // The cast makes the argument match %llx. A 64-bit base needs at most 16 hex digits plus the
    // terminator, so it fits the buffer: 0x40000000 gives "40000000", and the "0x" is added by the
    // text below.
    snprintf(base, sizeof base, "%llx", static_cast<unsigned long long>(m.base));
    parts.push_back("memory " + std::to_string(m.sizeMb) + " MB at 0x" + base);
  }
  for (const SimIoDevice& d : res.ios) parts.push_back(d.type + " " + d.shortName);
  return parts;
}

// Strips spaces and tabs at both ends, but no other white space. A null, empty or blank text gives
// "". For two blanks, "failing" and one blank, first is 2 and last is 8, so 7 characters are kept.
std::string trimmed(const AgentText& text) {
  if (!text) return "";
  size_t first = text->find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text->find_last_not_of(" \t");
  return text->substr(first, last - first + 1);
}

}  // namespace

rapcm_err_t SimAgent::selfTest(AgentRequest& call, int index) {
  const std::string name = simBoardName(index);
  bool failing = false;
  rapcm_err_t rc = markBusy(call, index, [&](const SimBoard& b, std::string& why) {
    if (b.receptacle != SimReceptacle::Connected) {
      why = name +
            ": cannot test: " + (b.receptacle == SimReceptacle::Empty ? "the receptacle is empty" : "not connected");
      return RAPCM_INSUFFICIENT_CONDITION;
    }
    failing = b.condition == SimCondition::Failing;
    return RAPCM_OK;
  });
  if (rc != RAPCM_OK) return rc;

  call.callMessage((name + ": self-test started").c_str());
  std::vector<std::string> parts = testedParts(simBoardResources(index));
  std::string failure;
  for (const std::string& part : parts) {
    if (failing) {
      failure = part + " does not respond";
      call.callMessage((name + ": " + part + " FAILED: no response").c_str());
      break;
    }
    call.callMessage((name + ": " + part + " passed").c_str());
  }
  // A passing test settles an unknown condition; a failing one stays failing.
  rc = clearBusy(call, index, [&](SimBoard& b) {
    if (failing || b.condition != SimCondition::Unknown) return;
    b.condition = SimCondition::Ok;
    b.statusTime = time(nullptr);
  });
  if (rc != RAPCM_OK) return rc;
  call.callMessage((name + (failing ? ": self-test failed" : ": self-test passed")).c_str());
  return failing ? refuse(call, RAPCM_ERROR, name + ": self-test failed: " + failure) : RAPCM_OK;
}

rapcm_err_t SimAgent::test(AgentRequest& call, const AgentApIds& apIds, const AgentText& /*options*/, int /*flags*/) {
  std::vector<int> boards;
  SimState state;
  // The declaration doubles as the test: RAPCM_OK is zero, so any other result leaves here with
  // the text resolve has set.
  if (rapcm_err_t rc = resolve(call, apIds, false, true, boards, state)) return rc;
  for (int index : boards)
    if (rapcm_err_t rc = selfTest(call, index)) return rc;
  return RAPCM_OK;
}

rapcm_err_t SimAgent::setCondition(AgentRequest& call, int index, SimCondition condition, bool reset) {
  const int domain = static_cast<int>(call.session().domain);
  const std::string name = simBoardName(index);
  rapcm_err_t rc = RAPCM_OK;
  std::string text;
  SimCondition now = condition;
  Status saved = update(
      [&](SimState& s) {
        SimBoard& b = s.boards[index];
        bool empty = b.receptacle == SimReceptacle::Empty;
        rc = checkOwnedIdle(b, domain, text);
        if (rc == RAPCM_OK && empty && !reset) {
          rc = RAPCM_INSUFFICIENT_CONDITION;
          text = name + ": cannot set the condition: the receptacle is empty";
        }
        if (rc != RAPCM_OK) return false;
        now = reset ? (empty ? SimCondition::Unknown : SimCondition::Ok) : condition;
        if (b.condition == now) return false;
        b.condition = now;
        b.statusTime = time(nullptr);
        return true;
      },
      call.requester());
  if (!saved.ok()) return platformError(call, saved.message());
  if (rc != RAPCM_OK) return refuse(call, rc, text);
  call.callMessage((name + ": condition " + simConditionText(now)).c_str());
  return RAPCM_OK;
}

rapcm_err_t SimAgent::private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                                   const AgentText& options, int /*flags*/) {
  if (!function) return refuse(call, RAPCM_NOTSUPP, "no private function given");
  const std::string& fn = *function;
  const unsigned domain = call.session().domain;
  std::vector<int> boards;
  SimState state;

  if (fn == "assign" || fn == "unassign") {
    const bool assign = fn == "assign";
    // Assigning must accept boards that are not yet the domain's, so ownedOnly is true only for
    // unassign.
    if (rapcm_err_t rc = resolve(call, apIds, false, !assign, boards, state)) return rc;
    for (int index : boards) {
      std::string why;
      int rc = moveOwner(domain, index, assign, why, false, call.requester());
      // RAPCM_ERROR means the state file and goes to platformError; any other nonzero status is a
      // refusal whose reason is in why.
      if (rc == RAPCM_ERROR) return platformError(call, why);
      if (rc != 0) return refuse(call, rc, why);
      call.callMessage((simBoardName(index) + (assign ? ": assigned to domain " : ": released from domain ") +
                        tavoDomainLetter(domain))
                           .c_str());
    }
    return RAPCM_OK;
  }

  if (fn == "check-assign" || fn == "check-unassign") {
    // The names are looked up here without resolve, so that ownership is judged by moveOwner and
    // its reason reaches the caller. The last argument makes that a dry run.
    if (apIds.null || apIds.n <= 0) return refuse(call, RAPCM_INVAL, "no attachment point given");
    for (const AgentText& name : apIds.names) {
      int index = name ? simBoardIndex(name->c_str()) : -1;
      if (index < 0) return refuse(call, RAPCM_INVAL, (name ? *name : "(null)") + ": no such attachment point");
      std::string why;
      int rc = moveOwner(domain, index, fn == "check-assign", why, true);
      if (rc == RAPCM_ERROR) return platformError(call, why);
      if (rc != 0) return refuse(call, rc, why);
    }
    return RAPCM_OK;
  }

  if (fn == "set-condition" || fn == "reset-condition") {
    const bool reset = fn == "reset-condition";
    SimCondition condition = SimCondition::Ok;
    // Missing or blank options become "", which matches no condition and is refused before any
    // board is touched. A reset skips the parse and needs no options.
    if (!reset && !simParseCondition(trimmed(options), condition))
      return refuse(call, RAPCM_INVAL, "set-condition: the options must name the condition: ok, failing or unknown");
    if (rapcm_err_t rc = resolve(call, apIds, false, true, boards, state)) return rc;
    for (int index : boards)
      if (rapcm_err_t rc = setCondition(call, index, condition, reset)) return rc;
    return RAPCM_OK;
  }

  return refuse(call, RAPCM_NOTSUPP, "unknown private function \"" + fn + "\" (see help)");
}

}  // namespace tavo
