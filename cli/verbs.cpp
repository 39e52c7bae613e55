/*
 * Holds the table of rapcm's commands and answers questions about it. A command line's word is
 * looked up with findVerb; nearestVerb offers the closest name for a misspelt one, measured by
 * editDistance. The help texts are built from the same rows, so a new verb needs only its row to
 * be found, suggested and listed. Returned pointers refer to the static table and stay valid while
 * the program runs.
 */
#include "cli/verbs.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include <tavo/rapcm.h>
#include "cli/commands.h"
#include "cli/monitor.h"
#include "cli/sessions.h"
#include "cli/state_commands.h"

namespace tavo {

namespace {

// assign/unassign/test/state changes need at least one board: an empty list
// would ask the agent to act on nothing, which is never what was meant.
const Verb kVerbs[] = {
    {"list", "[AP...]", "list attachment points and their states", 0, -1, runList, 0, nullptr, VERB_TABLE},
    {"connect", "AP...", "connect boards", 1, -1, runStateChange, RAPCM_CMD_CONNECT, nullptr, VERB_OPTIONS},
    {"disconnect", "AP...", "disconnect boards (asks for confirmation)", 1, -1, runStateChange, RAPCM_CMD_DISCONNECT,
     nullptr, VERB_OPTIONS},
    {"configure", "AP...", "configure boards", 1, -1, runStateChange, RAPCM_CMD_CONFIGURE, nullptr, VERB_OPTIONS},
    {"unconfigure", "AP...", "unconfigure boards (asks for confirmation)", 1, -1, runStateChange, RAPCM_CMD_UNCONFIGURE,
     nullptr, VERB_OPTIONS},
    {"assign", "AP...", "assign boards to the domain", 1, -1, runPrivate, 0, "assign", 0},
    {"unassign", "AP...", "take boards away from the domain", 1, -1, runPrivate, 0, "unassign", 0},
    {"test", "AP...", "test boards", 1, -1, runTest, 0, nullptr, VERB_OPTIONS},
    {"help", "[AP...|COMMAND]", "rapcm's help; with -d the agent's, on boards", 0, -1, runHelp, 0, nullptr,
     VERB_OPTIONS},
    {"resources", "[AP...]", "show CPUs, memory, I/O devices and their clients", 0, -1, runResources, 0, nullptr, 0},
    {"private", "FUNC [AP...]", "run the agent's private function FUNC", 0, -1, runPrivate, 0, nullptr,
     VERB_FUNCTION | VERB_OPTIONS},
    {"compare", "AP1 AP2", "compare two attachment-point names", 2, 2, runCompare, 0, nullptr, 0},
    {"monitor", "", "follow the platform's changes as they happen, until interrupted", 0, 0, runMonitor, 0, nullptr,
     VERB_ANY_DOMAIN},
    {"sessions", "", "show who holds the agent's sessions and what they run", 0, 0, runSessions, 0, nullptr,
     VERB_ANY_DOMAIN | VERB_ALL},
    {"plan", "FILE", "show the moves that bring the boards to the state FILE describes", 0, 0, runPlan, 0, nullptr,
     VERB_FILE},
    {"apply", "FILE", "make those moves (asks for confirmation where the agent does)", 0, 0, runApply, 0, nullptr,
     VERB_FILE},
};

}  // namespace

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. One row is kept instead of a full matrix; after pass i, row[j] is the distance
// from a's first i characters to b's first j. "tst" to "test" ends with row[4] = 1, for the
// missing e. Two swapped letters count as 2.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous pass's value here. It is saved before being overwritten
      // because the next column needs it as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The match is exact, including case, and null means there is no such verb.
const Verb* findVerb(const std::string& name) {
  for (const Verb& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

const Verb* nearestVerb(const std::string& name) {
  const Verb* best = nullptr;
  size_t bestDistance = 3;  // farther than two edits is another word
  for (const Verb& v : kVerbs) {
    size_t d = editDistance(name, v.name);
    // Strictly less, so a tie goes to the earlier row: "nconfigure" is one edit from both
    // configure and unconfigure, and configure wins. Null when nothing is within two edits.
    if (d < bestDistance) {
      best = &v;
      bestDistance = d;
    }
  }
  return best;
}

std::string verbHelpText(const Verb& v) {
  // The first matching flag decides, so the order matters: sessions has both VERB_ALL and
  // VERB_ANY_DOMAIN, and testing the latter first would drop --all from its usage. A verb with
  // none of these flags shows -d DOMAIN as required.
  std::string domain = v.uses & VERB_TABLE        ? "(-d DOMAIN | --all | --free) "
                       : v.uses & VERB_ALL        ? "[-d DOMAIN | --all] "
                       : v.uses & VERB_ANY_DOMAIN ? "[-d DOMAIN] "
                       : v.uses & VERB_FILE       ? ""
                                                  : "-d DOMAIN ";
  std::string text =
      std::string("Usage: rapcm ") + domain + "[OPTION...] " + v.name + " " + v.operands + "\n\n  " + v.summary + "\n";
  if (v.uses & VERB_FILE)
    text +=
        "\n  FILE (\"-\": standard input) is JSON: {\"boards\": [{\"ap_id\": \"SB4\", \"domain\": \"D\",\n"
        "  \"receptacle\": \"connected\", \"occupant\": \"configured\"}]}; domain \"none\" for a board\n"
        "  no domain should own; receptacle and occupant may be left out (as they are).\n"
        "  Boards go one after the other in the file's order, stopping at the first that\n"
        "  fails (-k: go on); nothing is asked of the agent when the state already holds.\n";
  // Picks the verbs that take one or more boards, such as connect and test. compare is left out by
  // its fixed two operands, list and resources by needing none.
  if (v.maxOperands != 2 && v.minOperands > 0)
    text +=
        "\n  With several boards: one request per board, stopping at the first failure\n"
        "  (-k: go on), then each board's outcome and a summary (-q: without them).\n";
  if (!(v.uses & VERB_OPTIONS)) text += "\n  Takes no -o.\n";
  if (v.uses & VERB_TABLE)
    text +=
        "\n  -H, --no-headers      no heading line\n"
        "      --columns LIST    the columns to show, in order, separated by commas\n";
  return text + "\nrapcm --help lists every option, the exit statuses and the environment.\n";
}

std::string verbUsageLines() {
  size_t width = 0;
  // The 1 is for the space between name and operands. It is counted even for a verb without
  // operands, so no head is longer than width and the subtraction below cannot wrap.
  for (const Verb& v : kVerbs) width = std::max(width, strlen(v.name) + 1 + strlen(v.operands));
  std::string out;
  for (const Verb& v : kVerbs) {
    std::string head = std::string(v.name) + (*v.operands ? " " : "") + v.operands;
    // Pads each head to a common column two spaces past the widest. That is 20 characters, for
    // "help [AP...|COMMAND]", so "list [AP...]" with 12 gets 10 spaces.
    out += "  " + head + std::string(width + 2 - head.size(), ' ') + v.summary + "\n";
  }
  return out;
}

}  // namespace tavo
