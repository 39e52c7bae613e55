#ifndef CLI_OPTIONS_H
#define CLI_OPTIONS_H

// The rapcm command line: options, the subcommand and its operands.

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/Status.h"
#include "cli/agent_choice.h"
#include "cli/verbs.h"

namespace tavo {

struct Options {
  const Verb* verb = nullptr;   // null for --help or --version only
  std::string verbName;         // as typed, for messages
  int domain = -1;              // 0..17, -1 when not given
  bool yes = false;             // -y: answer yes to every confirm
  bool keepGoing = false;       // -k: on to the next board after a failure
  bool json = false;            // --json
  bool quiet = false;           // -q: no progress, notes, outcomes or summary
  bool noHeaders = false;       // -H: tables without their heading line
  std::vector<size_t> columns;  // --columns: list columns in order; empty for all
  bool allDomains = false;      // list --all or -d all: the whole platform
  bool freeOnly = false;        // list --free: the boards no domain owns
  bool showHelp = false;
  const Verb* helpFor = nullptr;  // rapcm help VERB, rapcm VERB --help
  bool showVersion = false;
  std::string options;             // -o, passed to the agent
  bool haveOptions = false;        // -o given (else the agent gets a null text)
  std::string function;            // private FUNC
  std::vector<std::string> apIds;  // board names in upper case, as the agent names them
  std::string file;                // plan/apply: the desired-state file, as typed ("-": stdin)
  bool check = false;              // apply --check: plan only, with apply's exit status
  pid_t agentPid = 0;              // set once the agent is chosen: its process when not this one
  AgentChoice agent;               // --agent, TAVO_AGENT, --wait
};

// Parses argv. EINVAL with a one-line message for a usage error; opts.json
// then tells whether --json was given anywhere on the line.
Status parseArgs(int argc, char** argv, Options& opts);

// "3", "03", "d" and "D" are domain 3; -1 for anything else.
int parseDomain(const std::string& text);

// Usage text for --help.
std::string usageText();

}  // namespace tavo

#endif
