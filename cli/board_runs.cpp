#include "board_runs.h"

#include <stdio.h>

#include "shown_text.h"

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

void printOutcomes(const Options& o, const std::vector<BoardOutcome>& outcomes) {
  int counts[3] = {0, 0, 0};
  for (const BoardOutcome& b : outcomes) {
    ++counts[int(b.state)];
    std::string line = b.ap + ": " + stateText(b.state);
    if (!b.note.empty()) line += ": " + b.note;
    if (b.state == BoardState::Failed) {
      line += ": " + b.failure.reason;
      if (!b.failure.agentText.empty()) line += ": " + b.failure.agentText;
    }
    printf("%s\n", shownText(line).c_str());
  }
  printf("%s: %d done, %d failed, %d not tried\n", shownText(o.verbName).c_str(), counts[0], counts[1], counts[2]);
}

}  // namespace

int runOnBoards(const Options& o, const BoardRequest& request, const BoardRequest& check) {
  if (o.apIds.size() <= 1) {
    Reply r = request(o.apIds);
    if (r.status != 0) return reportFailure(o, describeFailure(o, r, o.apIds));
    if (!r.note.empty()) reportNote(o, "", r.note);
    return 0;
  }
  std::vector<BoardOutcome> outcomes(o.apIds.size());
  for (size_t i = 0; i < outcomes.size(); ++i) outcomes[i].ap = o.apIds[i];
  int status = 0;
  Reply checked = check && !o.keepGoing ? check(o.apIds) : Reply();
  if (checked.status != 0) {
    Failure f = describeFailure(o, checked, o.apIds);
    for (BoardOutcome& b : outcomes)
      if (b.ap == f.ap || f.ap.empty()) {
        b.state = BoardState::Failed;
        b.failure = f;
        if (!f.ap.empty()) break;
      }
    status = reportFailure(o, f);
  } else {
    for (BoardOutcome& b : outcomes) {
      Reply r = request({b.ap});
      if (r.status == 0) {
        b.state = BoardState::Done;
        b.note = r.note;
        if (!r.note.empty()) reportNote(o, b.ap, r.note);
        continue;
      }
      b.state = BoardState::Failed;
      b.failure = describeFailure(o, r, {b.ap});
      int exitCode = reportFailure(o, b.failure);
      if (status == 0) status = exitCode;
      if (!o.keepGoing) break;
    }
  }
  printOutcomes(o, outcomes);
  return status;
}
