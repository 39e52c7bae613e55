/*
 * Reads a desired state of boards, plans the moves that reach it, and either shows that plan or
 * carries it out. Both commands go through planOf, which reads, parses and plans in that order and
 * reports whatever stops it. runApply then hands the plan to applyPlan with a callback that makes
 * one move, and reports the outcomes per board.
 */
#include "cli/state_commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <tavo/rapcm.h>
#include "cli/desired_apply.h"
#include "cli/desired_state.h"
#include "cli/exit_status.h"
#include "cli/failure.h"
#include "cli/json_out.h"
#include "cli/prompt.h"
#include "cli/shown_text.h"

namespace tavo {

namespace {

// A desired state is a few lines per board; anything this large is not one.
constexpr size_t kMaxFileBytes = 1 << 20;

// why must be empty on entry, since any text in it counts as a failure at the end. A path of "-"
// reads standard input, which is left open.
bool readFile(const std::string& path, std::string& text, std::string& why) {
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "re");
  if (f == nullptr) {
    why = path + ": " + strerror(errno);
    return false;
  }
  char buf[8192];
  size_t n;
  text.clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Checked after each block, so reading stops within one buffer of the limit; exactly 1 MiB
    // still passes.
    if (text.size() > kMaxFileBytes) {
      why = path + ": larger than 1 MiB, not a desired state";
      break;
    }
  }
  bool ok = why.empty() && !ferror(f);
  if (why.empty() && !ok) why = path + ": " + strerror(errno);
  if (f != stdin) fclose(f);
  return ok;
}

int early(const Options& o, int status, const std::string& why) {
  if (o.json) printEarlyErrorJson(o, status, why);
  fprintf(stderr, "rapcm: %s: %s\n", o.verbName.c_str(), shownText(why).c_str());
  return status;
}

// The plan, or the exit status of what stopped it in status.
bool planOf(const Options& o, Plan& plan, int& status) {
  std::string text, why;
  std::vector<DesiredBoard> wanted;
  if (!readFile(o.file, text, why)) {
    status = early(o, EXIT_OTHER, why);
    return false;
  }
  if (!parseDesiredState(text, wanted, why)) {
    status = early(o, EXIT_INVALID, (o.file == "-" ? std::string("standard input") : o.file) + ": " + why);
    return false;
  }
  int rc = makePlan(wanted, plan, why);
  if (rc != RAPCM_OK) {
    status = reportFailure(o, describeFailure(o, replyOf(rc, why), {}));
    return false;
  }
  return true;
}

Json planDocument(const Options& o, const Plan& plan) {
  Json doc = jsonHead(o);
  Json moves = planJson(plan);
  for (auto& [k, v] : moves.items()) doc[k] = v;
  return doc;
}

int showPlan(const Options& o, const Plan& plan, int status) {
  if (o.json) {
    Json doc = planDocument(o, plan);
    // Only the first blocked board becomes the document's error, and only when status is non-zero.
    // runPlan passes 0, so its document gets no error here even if a board is blocked.
    for (const BoardPlan& b : plan.boards)
      if (b.blockedExit != 0 && status != 0) {
        Failure f;
        f.exitStatus = b.blockedExit;
        f.reason = "cannot get there";
        f.agentText = b.ap + ": " + b.blocked;
        f.ap = b.ap;
        doc["error"] = errorJson(f);
        break;
      }
    printJson(doc);
  } else {
    for (const std::string& line : planLines(plan)) printf("%s\n", shownText(line).c_str());
  }
  return status;
}

}  // namespace

int runPlan(const Verb&, const Options& o) {
  Plan plan;
  int status = 0;
  if (!planOf(o, plan, status)) return status;
  return showPlan(o, plan, 0);
}

int runApply(const Verb&, const Options& o) {
  Plan plan;
  int status = 0;
  if (!planOf(o, plan, status)) return status;
  // An unchanged plan without --json needs no apply step. With --json it still goes through
  // applyPlan, so the document carries the outcome keys.
  if (o.check || (plan.noChanges() && !o.json)) return showPlan(o, plan, plan.blockedExit());
  std::vector<BoardOutcome> outcomes;
  status = applyPlan(
      plan, o.keepGoing,
      [&](const std::string& ap, const Move& m) {
        // One Prompt per move keeps each move's messages apart. They are read only after runMove
        // returns, when the callback thread has been joined.
        Prompt prompt(o.yes, o.json || o.quiet, o.agentPid);
        Reply r = runMove(ap, m, prompt.confirm(), prompt.message());
        r.messages = prompt.messages();
        return r;
      },
      outcomes);
  // Points into outcomes, which must not change until the JSON document is built.
  const Failure* first = nullptr;
  for (const BoardOutcome& b : outcomes) {
    if (b.state != BoardState::Failed) continue;
    // A copy of the options that names just the failed board, so its failure line is not tied to
    // the whole request.
    Options one = o;
    one.apIds = {b.ap};
    printFailureLine(one, b.failure);
    if (first == nullptr) first = &b.failure;
  }
  if (o.json) {
    Json doc = planDocument(o, plan);
    Json results = outcomesJson(outcomes);
    for (auto& [k, v] : results.items()) doc[k] = v;
    if (first != nullptr) doc["error"] = errorJson(*first);
    printJson(doc);
    return status;
  }
  printOutcomes(o, outcomes);
  return status;
}

}  // namespace tavo
