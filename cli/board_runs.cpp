/*
 * Runs a request board by board and reports how each one ended. runOnBoards starts with every
 * outcome not tried, lets the check look at all names first where that applies, then sends
 * single-name requests and records each reply in the outcome at the same position. The outcomes
 * then go to the text or the JSON printer, both of which count them by state.
 */
#include "cli/board_runs.h"

#include <stdio.h>

#include "cli/json_out.h"
#include "cli/shown_text.h"

namespace tavo {

namespace {

const char* stateText(BoardState s) {
  switch (s) {
    case BoardState::Done:
      return "done";
    case BoardState::Failed:
      return "failed";
    case BoardState::NotTried:
      break;
  }
  return "not tried";
}

}  // namespace

void printOutcomes(const Options& o, const std::vector<BoardOutcome>& outcomes) {
  int counts[3] = {0, 0, 0};
  for (const BoardOutcome& b : outcomes) {
    // The enum value is the index, so counts relies on BoardState keeping the order Done, Failed,
    // NotTried.
    ++counts[int(b.state)];
    std::string line = b.ap + ": " + stateText(b.state);
    if (!b.note.empty()) line += ": " + b.note;
    if (b.state == BoardState::Failed) {
      line += ": " + b.failure.reason;
      if (!b.failure.agentText.empty()) line += ": " + b.failure.agentText;
    }
    if (!o.quiet) printf("%s\n", shownText(line).c_str());
  }
  if (!o.quiet)
    printf("%s: %d done, %d failed, %d not tried\n", shownText(o.verbName).c_str(), counts[0], counts[1], counts[2]);
}

nlohmann::ordered_json outcomesJson(const std::vector<BoardOutcome>& outcomes) {
  Json results = Json::array();
  Json summary = {{"done", 0}, {"failed", 0}, {"not_tried", 0}};
  for (const BoardOutcome& b : outcomes) {
    Json r = {{"ap_id", b.ap}, {"outcome", stateText(b.state)}, {"note", b.note}, {"messages", b.messages}};
    if (b.state == BoardState::Failed) r["error"] = errorJson(b.failure);
    results.push_back(r);
    const char* key = b.state == BoardState::Done ? "done" : b.state == BoardState::Failed ? "failed" : "not_tried";
    summary[key] = summary[key].get<int>() + 1;
  }
  return {{"results", results}, {"summary", summary}};
}

namespace {

// The document of a command on boards, "error" the first failure.
void printOutcomesJson(const Options& o, const std::vector<BoardOutcome>& outcomes) {
  Json doc = jsonHead(o);
  Json results = outcomesJson(outcomes);
  for (auto& [k, v] : results.items()) doc[k] = v;
  for (const BoardOutcome& b : outcomes)
    if (b.state == BoardState::Failed) {
      doc["error"] = errorJson(b.failure);
      break;
    }
  printJson(doc);
}

}  // namespace

int runOnBoards(const Options& o, const BoardRequest& request, const BoardRequest& check) {
  std::vector<BoardOutcome> outcomes(o.apIds.size());
  for (size_t i = 0; i < outcomes.size(); ++i) outcomes[i].ap = o.apIds[i];
  const bool several = o.apIds.size() > 1;
  int status = 0;
  // With one name, no check or keepGoing, a default Reply stands in for the check and the requests
  // go ahead.
  Reply checked = several && check && !o.keepGoing ? check(o.apIds) : Reply();
  if (checked.status != 0) {
    Failure f = describeFailure(o, checked, o.apIds);
    // A failure that names a board marks just that one: if SB2 of SB1, SB2 and SB3 is refused, the
    // other two stay not tried. A failure without a name marks them all. No request is sent in
    // either case.
    for (BoardOutcome& b : outcomes)
      if (b.ap == f.ap || f.ap.empty()) {
        b.state = BoardState::Failed;
        b.failure = f;
        if (!f.ap.empty()) break;
      }
    status = printFailureLine(o, f);
  } else {
    for (BoardOutcome& b : outcomes) {
      Reply r = request({b.ap});
      b.messages = r.messages;
      if (r.status != 0) {
        b.state = BoardState::Failed;
        b.failure = describeFailure(o, r, {b.ap});
        int exitCode = printFailureLine(o, b.failure);
        // The first failure decides the exit status: with keepGoing, exit codes 3 and then 5
        // return 3.
        if (status == 0) status = exitCode;
        if (!o.keepGoing) break;
        continue;
      }
      b.state = BoardState::Done;
      b.note = r.note;
      if (!r.note.empty()) reportNote(o, b.ap, r.note);
    }
  }
  if (o.json)
    printOutcomesJson(o, outcomes);
  else if (several)
    printOutcomes(o, outcomes);
  return status;
}

}  // namespace tavo
