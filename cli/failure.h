#ifndef CLI_FAILURE_H
#define CLI_FAILURE_H

// A failed request as rapcm reports it: one line on stderr naming what was
// asked, the status's meaning and the agent's own words.

#include <string>
#include <vector>

#include "cli/options.h"

namespace tavo {

// What one request came back with.
struct Reply {
  int status = 0;                     // the entry point's result
  int cause = 0;                      // when not 0, the status that decides the exit status
  std::string text;                   // the agent's words
  std::string note;                   // success that changed nothing: why ("already configured")
  std::vector<std::string> messages;  // the agent's, kept for JSON output
};

inline Reply replyOf(int status, const std::string& text = "") {
  Reply r;
  r.status = status;
  r.text = text;
  return r;
}

struct Failure {
  int status = 0;  // the entry point's result
  int exitStatus = 1;
  std::string reason;     // what the status means
  std::string agentText;  // the agent's words, with rapcm's notes
  std::string ap;         // the board it is about; "" when not known
};

// The failure of a request on names that ended with status and the agent's
// text: the board the text is about, and for a board that is not the
// domain's, its owner.
Failure describeFailure(const Options& o, const Reply& reply, const std::vector<std::string>& names);
// The same with a reason of the caller's (ri_init's statuses, say).
Failure describeFailure(const Options& o, int status, const std::string& reason, const std::string& agentText,
                        const std::vector<std::string>& names);

// "rapcm: configure SB3: already configured" on stderr.
void reportNote(const Options& o, const std::string& ap, const std::string& note);

// "rapcm: configure SB6: <reason>: <agent text>", escaped for a terminal.
std::string failureLine(const Options& o, const Failure& f);

// Prints the line, and with --json the failure as a JSON document on
// stdout; the failure's exit status.
int reportFailure(const Options& o, const Failure& f);
// The line only.
int printFailureLine(const Options& o, const Failure& f);

// The name the agent's text is about ("SB99: no such attachment point",
// "SB8 belongs to domain F"), or "" when it names none of names.
std::string blamedName(const std::string& text, const std::vector<std::string>& names);

}  // namespace tavo

#endif
