#ifndef CLI_VERBS_H
#define CLI_VERBS_H

// The rapcm commands: one table that the parser, the usage text and the
// dispatch all read.

#include <string>

struct Options;

struct Verb {
  const char* name;
  const char* operands;  // as the usage shows them
  const char* summary;
  int minOperands;       // attachment points (after FUNC for private)
  int maxOperands;       // -1: any number
  int (*run)(const Verb& verb, const Options& opts);
  int cmd;               // the state change of the state-change commands
  const char* function;  // the private function of assign and unassign
};

// The verb of that name, or null.
const Verb* findVerb(const std::string& name);

// The command lines of the usage text, one per verb, aligned.
std::string verbUsageLines();

#endif
