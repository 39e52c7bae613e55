#ifndef CLI_VERBS_H
#define CLI_VERBS_H

// The rapcm commands: one table that the parser, the usage text and the
// dispatch all read.

#include <stddef.h>

#include <string>

namespace tavo {

struct Options;

// What a verb takes besides its operands.
enum VerbUses : unsigned {
  VERB_FUNCTION = 1u << 0,    // a function name before the operands (private)
  VERB_OPTIONS = 1u << 1,     // -o, handed to the agent
  VERB_TABLE = 1u << 2,       // a table: -H, --columns, --all, --free
  VERB_ANY_DOMAIN = 1u << 3,  // -d optional: without it every domain
  VERB_FILE = 1u << 4,        // a desired-state file as its operand, no -d
  VERB_ALL = 1u << 5,         // --all for every domain, as leaving out -d
};

struct Verb {
  const char* name;
  const char* operands;  // as the usage shows them
  const char* summary;
  int minOperands;  // attachment points (after FUNC for private)
  int maxOperands;  // -1: any number
  int (*run)(const Verb& verb, const Options& opts);
  int cmd;               // the state change of the state-change commands
  const char* function;  // the private function of assign and unassign
  unsigned uses;         // VerbUses
};

// The verb of that name, or null.
const Verb* findVerb(const std::string& name);

// The verb whose name is closest to a mistyped one, or null when none is
// near.
const Verb* nearestVerb(const std::string& name);

// Edits (insertions, deletions, substitutions) from a to b.
size_t editDistance(const std::string& a, const std::string& b);

// The command lines of the usage text, one per verb, aligned.
std::string verbUsageLines();

// rapcm help VERB and rapcm VERB --help.
std::string verbHelpText(const Verb& verb);

}  // namespace tavo

#endif
