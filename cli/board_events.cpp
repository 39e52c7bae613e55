/*
 * Asks the agent whether it would take a board event by calling the private function named
 * "check-" plus the verb, and copies a refusal's words and status into the reply of the event that
 * failed.
 */
#include "cli/board_events.h"

#include <tavo/rapcm.h>
#include "cli/ap_ids.h"

namespace tavo {

Reply checkBoardEvents(int domain, const std::string& function, const std::vector<std::string>& names) {
  ApIds ids(names);
  char* err = nullptr;
  const std::string check = "check-" + function;
  Reply r;
  r.status = rapcm_private_func(unsigned(domain), check.c_str(), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                nullptr, nullptr, nullptr, &err, 0);
  r.text = taken(err);
  return r;
}

void explainBoardEventRefusal(int domain, const std::string& function, const std::vector<std::string>& names,
                              Reply& r) {
  Reply check = checkBoardEvents(domain, function, names);
  // An agent that agrees or lacks the check leaves r as it was; r.status stays the event's own in
  // either case.
  if (check.status == RAPCM_OK || check.status == RAPCM_NOTSUPP) return;
  r.text = check.text;
  r.cause = check.status;
}

}  // namespace tavo
