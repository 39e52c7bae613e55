/*
 * Turns the outcome of a failed request into a Failure and prints it. describeFailure settles the
 * exit status, the board to blame and the wording; failureLine then joins these into one escaped
 * line, and reportFailure puts a JSON document before it when asked. The print functions return
 * the exit status, so a caller can end with their result.
 */
#include "cli/failure.h"

#include <stdio.h>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/json_out.h"
#include "cli/platform_view.h"
#include "cli/shown_text.h"
#include "cli/status.h"
#include "runtime/runtime_root.h"

namespace tavo {

// A name counts only when it opens the text and ends there, or is followed by a colon or a space.
// So "SB10: busy" is not blamed on SB1, where the next character is "0".
std::string blamedName(const std::string& text, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (text.compare(0, n.size(), n) != 0) continue;
    if (text.size() == n.size() || text[n.size()] == ':' || text[n.size()] == ' ') return n;
  }
  return "";
}

Failure describeFailure(const Options& o, int status, const std::string& reason, const std::string& agentText,
                        const std::vector<std::string>& names) {
  Failure f;
  f.status = status;
  f.exitStatus = exitStatusFor(status);
  f.reason = reason;
  f.agentText = agentText;
  // A single requested name is taken as the board without looking at the text; only several names
  // need the agent's words to tell them apart.
  f.ap = names.size() == 1 ? names[0] : blamedName(agentText, names);
  // Refused to a member of the read-only group: by the agent, which says
  // so, or by the HKB door, which only refuses.
  static const std::string kDenied = "permission denied: ";
  const std::string& needs = runtimeRootReadOnly();
  if ((status == RAPCM_ERROR && agentText.compare(0, kDenied.size(), kDenied) == 0) ||
      (status == TAVO_SEND_EVENT_TO_HKB_FAILED && !needs.empty())) {
    f.exitStatus = EXIT_DENIED;
    const std::string verb = o.verbName + (o.verb && (o.verb->uses & VERB_FUNCTION) ? " " + o.function : "");
    f.reason = status == RAPCM_ERROR ? agentText : kDenied + verb + " needs membership of " + needs;
    // In the RAPCM_ERROR case the reason already is the agent's text, and failureLine would print
    // it twice.
    f.agentText.clear();
    return f;
  }
  // The owner is added only when it tells something new: not if the agent already said it, nor if
  // the board belongs to the very domain that asked.
  if (status == RAPCM_INVAL && !f.ap.empty() && o.domain >= 0) {
    std::string owner = ownerText(f.ap);
    if (!owner.empty() && agentText.find(owner) == std::string::npos &&
        owner.find(std::string("domain ") + tavoDomainLetter(unsigned(o.domain))) == std::string::npos)
      f.agentText = f.agentText.empty() ? owner : f.agentText + " (" + owner + ")";
  }
  return f;
}

// The cause changes the exit status only: RAPCM_ERROR with cause RAPCM_BUSY exits with 4, but its
// reason still describes RAPCM_ERROR.
Failure describeFailure(const Options& o, const Reply& reply, const std::vector<std::string>& names) {
  Failure f = describeFailure(o, reply.status, statusText(reply.status), reply.text, names);
  // A refusal of the read-only group stays one, whatever the check of the
  // cause ran into.
  if (reply.cause != 0 && f.exitStatus != EXIT_DENIED) f.exitStatus = exitStatusFor(reply.cause);
  return f;
}

namespace {

// "rapcm: configure SB3" or, not knowing the board, all names.
std::string lineHead(const Options& o, const std::string& ap) {
  // Needs o.verb to be set, since its flags are read below.
  std::string line = "rapcm: " + o.verbName;
  if (o.verb->uses & VERB_FUNCTION) line += " " + o.function;
  if (!ap.empty())
    line += " " + ap;
  else
    for (const std::string& n : o.apIds) line += " " + n;
  return line;
}

}  // namespace

void reportNote(const Options& o, const std::string& ap, const std::string& note) {
  if (o.quiet) return;
  fprintf(stderr, "%s\n", shownText(lineHead(o, ap) + ": " + note).c_str());
}

std::string failureLine(const Options& o, const Failure& f) {
  std::string line = lineHead(o, f.ap) + ": " + f.reason;
  if (!f.agentText.empty()) line += ": " + f.agentText;
  return shownText(line);
}

int printFailureLine(const Options& o, const Failure& f) {
  fprintf(stderr, "%s\n", failureLine(o, f).c_str());
  return f.exitStatus;
}

int reportFailure(const Options& o, const Failure& f) {
  if (o.json) {
    Json doc = jsonSkeleton(o);
    doc["error"] = errorJson(f);
    printJson(doc);
  }
  return printFailureLine(o, f);
}

}  // namespace tavo
