/*
 * Turns the command line into an Options record, or into an EINVAL status with one line of text.
 * parseArgs runs parseOptions, which takes the agent mode from the environment, then the options
 * through getopt, then the command word; the command's entry in the verb table decides how the
 * remaining words are read. checkFits compares the options with that entry once the operands have
 * been counted. If any step fails, scanFailedLine walks the line again to recover what the error
 * report needs. getopt keeps its position in global variables, so parsing is not for concurrent
 * use.
 */
#include "cli/options.h"

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/list_output.h"

#include <getopt.h>

#include <tavo/TavoPaths.h>

#include <errno.h>
#include <stdlib.h>
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace tavo {

namespace {

// Starts at 256, above any character value, so a long-only option cannot be mistaken for a short
// option's letter in the switch.
enum { OPT_JSON = 256, OPT_ALL, OPT_FREE, OPT_COLUMNS, OPT_AGENT, OPT_WAIT, OPT_CHECK };

// Besides getopt, unknownOption searches this table for suggestions and scanFailedLine for options
// that take a value. Both stop at the entry whose name is null, so that one has to stay last.
const option kLongOptions[] = {
    {"domain", required_argument, nullptr, 'd'},      {"yes", no_argument, nullptr, 'y'},
    {"keep-going", no_argument, nullptr, 'k'},        {"quiet", no_argument, nullptr, 'q'},
    {"no-headers", no_argument, nullptr, 'H'},        {"columns", required_argument, nullptr, OPT_COLUMNS},
    {"options", required_argument, nullptr, 'o'},     {"json", no_argument, nullptr, OPT_JSON},
    {"all", no_argument, nullptr, OPT_ALL},           {"free", no_argument, nullptr, OPT_FREE},
    {"agent", required_argument, nullptr, OPT_AGENT}, {"wait", required_argument, nullptr, OPT_WAIT},
    {"check", no_argument, nullptr, OPT_CHECK},       {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0},
};

}  // namespace

// A single letter counts from A, in either case: "d" gives 'D' - 'A' = 3. Digits are read as
// decimal, so "017" is 17, and "18" gives -1 because it is past the last domain, R.
int parseDomain(const std::string& text) {
  if (text.size() == 1 && isalpha(static_cast<unsigned char>(text[0]))) {
    int d = toupper(static_cast<unsigned char>(text[0])) - 'A';
    return d < TAVO_NUM_DOMAINS ? d : -1;
  }
  // Three digits at most keep d at 999 or less, so the multiplication below cannot overflow
  // however long the argument is.
  if (text.empty() || text.size() > 3) return -1;
  int d = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
    d = d * 10 + (c - '0');
  }
  return d < TAVO_NUM_DOMAINS ? d : -1;
}

namespace {

// Board names are upper case for the agent; users may type them in any.
// Anything else than letters and digits is no board name and passes as
// typed.
std::string boardName(std::string s) {
  // The whole name is checked before any letter is changed, so the result is either fully upper
  // case or exactly as typed: "sb8" becomes "SB8", while a name with a slash or colon is left
  // alone.
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c))) return s;
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

Status usage(const std::string& text) { return Status::error(EINVAL, text); }

// --jsn -> --json: the long option closest to a mistyped one.
std::string unknownOption(const std::string& typed) {
  // Cut at '=' so that --jsn=x is compared, and quoted in the message, as --jsn.
  std::string name = typed.substr(0, typed.find('='));
  std::string text = "unknown option '" + name + "'";
  if (name.compare(0, 2, "--") != 0) return text + " (try 'rapcm --help')";
  const char* best = nullptr;
  // The comparison below is strict, so only a distance of 0 to 2 is suggested, and of two equally
  // near options the one earlier in the table wins. "jsn" is one edit from "json".
  size_t bestDistance = 3;  // farther than two edits is another word
  for (const option* o = kLongOptions; o->name; ++o) {
    size_t d = editDistance(name.substr(2), o->name);
    if (d < bestDistance) {
      best = o->name;
      bestDistance = d;
    }
  }
  return text + (best ? std::string(" (did you mean '--") + best + "'?)" : std::string(" (try 'rapcm --help')"));
}

// What a line that failed to parse still tells: whether --json stands
// anywhere among the options, so that the usage error answers in JSON, and
// the command it names. The values of options are skipped: -o --json hands
// "--json" to the agent.
void scanFailedLine(int argc, char** argv, Options& opts) {
  // An option that takes the next word as its value, as getopt reads them.
  auto withValue = [](const std::string& a) {
    // Only the form with the value in a word of its own matches. --domain=3 carries its value
    // along and is not equal to "--domain", so the word after it is not skipped.
    if (a == "-d" || a == "-o") return true;
    for (const option* o = kLongOptions; o->name; ++o)
      if (o->has_arg == required_argument && a == std::string("--") + o->name) return true;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After "--" getopt reads operands only, so a later --json is not an option.
    if (a == "--") break;
    if (a == "--json") opts.json = true;
    if (withValue(a)) {
      ++i;
      continue;
    }
    // A lone "-" is an operand, not an option, hence the size test.
    if (a.size() > 1 && a[0] == '-') {
      // -yd 3: a cluster of short options whose last one takes a value.
      if (a[1] != '-' && a.find_first_of("do", 1) == a.size() - 1) ++i;
      continue;
    }
    // parseOptions may have set the verb before it failed, and that one is kept. Otherwise the
    // first word that names a command counts, and words that name none are passed over.
    if (opts.verb == nullptr) {
      if (const Verb* v = findVerb(a)) {
        opts.verb = v;
        opts.verbName = a;
      }
    }
  }
}

std::string unknownCommand(const std::string& name) {
  const Verb* near = nearestVerb(name);
  return "unknown command '" + name + "'" +
         (near ? std::string(" (did you mean '") + near->name + "'?)" : std::string(" (try 'rapcm --help')"));
}

// What the options ask of the verb: EINVAL when it does not take
// one of them.
Status checkFits(const Options& opts, const Verb& v) {
  // Comes before the general -o rule because table verbs get a message of their own that points to
  // --free.
  if (opts.haveOptions && (v.uses & VERB_TABLE))
    return usage("-o does not apply to list: for the boards no domain owns (the agent's \"unassigned\"), use --free");
  if (opts.haveOptions && !(v.uses & VERB_OPTIONS)) return usage(std::string("-o does not apply to ") + v.name);
  if ((opts.noHeaders || !opts.columns.empty()) && !(v.uses & VERB_TABLE))
    return usage(std::string("-H and --columns apply to list only, not to ") + v.name);
  // For verbs with VERB_ALL, --all is a valid choice of domains and is settled here. Together with
  // --free it falls through to the table rules below.
  if (opts.allDomains && !opts.freeOnly && (v.uses & VERB_ALL)) {
    if (opts.domain >= 0) return usage("--all covers every domain: leave out -d");
    return Status::OK();
  }
  // From here on --all and --free are meant for table verbs. Success returns early, since neither
  // needs the domain that the last rule asks for.
  if (opts.allDomains || opts.freeOnly) {
    if (!(v.uses & VERB_TABLE)) return usage("--all, --free and -d all apply to list only");
    if (opts.allDomains && opts.freeOnly) return usage("--all and --free exclude each other");
    if (opts.domain >= 0) return usage("--all and --free cover every domain: leave out -d");
    return Status::OK();
  }
  if (opts.check && strcmp(v.name, "apply") != 0) return usage("--check applies to apply only");
  // Returns before the check for a missing domain, because the file names the domains itself.
  if (v.uses & VERB_FILE) {
    if (opts.domain >= 0) return usage(std::string(v.name) + " takes its domains from the file: leave out -d");
    return Status::OK();
  }
  if (opts.domain < 0 && !(v.uses & VERB_ANY_DOMAIN)) return usage("no domain given: use -d DOMAIN (0-17 or A-R)");
  return Status::OK();
}

// Unset and empty both leave the default mode. Anything else has to parse, or the command line
// fails before its options are read.
Status agentFromEnvironment(Options& opts) {
  const char* env = getenv("TAVO_AGENT");
  if (env == nullptr || *env == '\0') return Status::OK();
  if (!parseAgentMode(env, opts.agent.mode))
    return usage(std::string("TAVO_AGENT='") + env + "' is none of daemon, embedded, auto");
  // Keeps where the mode came from next to the mode itself; --agent later overwrites both
  // together, which is why it wins over the environment.
  opts.agent.askedBy = std::string("TAVO_AGENT=") + env;
  return Status::OK();
}

Status parseOptions(int argc, char** argv, Options& opts) {
  // Reset first, so that nothing from an earlier parse remains. On failure the fields filled so
  // far stay in opts, and scanFailedLine builds on them.
  opts = Options();
  if (Status env = agentFromEnvironment(opts); !env.ok()) return env;
  optind = 0;  // full re-initialisation of getopt, so parsing can be repeated
  opterr = 0;  // reasons are reported by the caller, in one line
  // opts.domain cannot serve for this, as it stays -1 after -d all; with the flag, "-d all -d 3"
  // is refused as well.
  bool domainGiven = false;
  int c;
  // The leading ':' makes getopt return ':' for a missing value, apart from '?' for an unknown
  // option. GNU getopt moves operands behind the options, so "list --json" parses like "--json
  // list" unless POSIXLY_CORRECT is set.
  while ((c = getopt_long(argc, argv, ":d:ykqHo:hV", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'd':
        if (domainGiven) return usage("-d given twice: a command works on one domain (or -d all)");
        domainGiven = true;
        // Tested before parseDomain, which would return -1 for "all".
        if (strcasecmp(optarg, "all") == 0) {
          opts.allDomains = true;
          break;
        }
        opts.domain = parseDomain(optarg);
        if (opts.domain < 0)
          return usage(std::string("invalid domain '") + optarg + "': use a number 0-17 or a letter A-R");
        break;
      case 'y':
        opts.yes = true;
        break;
      case 'k':
        opts.keepGoing = true;
        break;
      case 'q':
        opts.quiet = true;
        break;
      case 'H':
        opts.noHeaders = true;
        break;
      case OPT_COLUMNS:
        if (Status columns = listColumns(optarg, opts.columns); !columns.ok()) return columns;
        break;
      case 'o':
        if (opts.haveOptions) return usage("-o given twice");
        opts.options = optarg;
        // Kept apart from the text so that -o with an empty value still counts as given.
        opts.haveOptions = true;
        break;
      case OPT_JSON:
        opts.json = true;
        break;
      case OPT_ALL:
        opts.allDomains = true;
        break;
      case OPT_FREE:
        opts.freeOnly = true;
        break;
      case OPT_CHECK:
        opts.check = true;
        break;
      case 'h':
        opts.showHelp = true;
        break;
      case 'V':
        opts.showVersion = true;
        break;
      case OPT_AGENT:
        if (!parseAgentMode(optarg, opts.agent.mode))
          return usage(std::string("--agent '") + optarg + "': use daemon, embedded or auto");
        opts.agent.askedBy = std::string("--agent=") + optarg;
        break;
      case OPT_WAIT: {
        char* end = nullptr;
        long seconds = strtol(optarg, &end, 10);
        // The empty text is tested on its own because strtol consumes nothing there and *end is
        // '\0' too. A number too large for long needs no errno check: strtol returns LONG_MAX,
        // which is above 86400. "5s" fails because end stops at the 's'.
        if (*optarg == '\0' || *end != '\0' || seconds < 0 || seconds > 86400)
          return usage(std::string("--wait '") + optarg + "': give a number of seconds, 0 to 86400");
        opts.agent.waitSeconds = int(seconds);
        break;
      }
      case ':':
        // A value can only be missing at the end of the line, so the word getopt consumed last is
        // the option itself.
        return usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        // For an unknown short option getopt leaves its letter in optopt, which names it even
        // inside a cluster such as -yz. For an unknown long option optopt is 0 and the word is the
        // one just consumed.
        if (optopt) return usage(std::string("unknown option '-") + char(optopt) + "'");
        return usage(unknownOption(argv[optind - 1]));
    }
  }
  // Settled before a command is required, so opts.verb stays null. Any operand, or --help beside
  // it, is refused.
  if (opts.showVersion) {
    if (optind < argc || opts.showHelp) return usage("--version takes nothing else");
    return Status::OK();
  }
  if (optind >= argc) {
    // Help without a command leaves helpFor null, which means the general text.
    if (opts.showHelp) return Status::OK();
    return usage("no command given (try 'rapcm --help')");
  }
  opts.verbName = argv[optind++];
  const Verb* info = findVerb(opts.verbName);
  if (info == nullptr) return usage(unknownCommand(opts.verbName));
  opts.verb = info;
  // Recognised by its handler, not by its name. "help --help" skips this block and ends below as
  // help on the help command itself.
  if (info->run == runHelp && !opts.showHelp) {
    // rapcm help VERB: rapcm's own help; no agent, no domain.
    const Verb* about = optind + 1 == argc ? findVerb(argv[optind]) : nullptr;
    // Reached with exactly one operand that names a command; a domain given beside it makes no
    // difference.
    if (about) {
      opts.showHelp = true;
      opts.helpFor = about;
      return Status::OK();
    }
    // Without a domain there is no agent to ask: bare help is rapcm's own.
    if (opts.domain < 0 && optind == argc) {
      opts.showHelp = true;
      return Status::OK();
    }
    // One word that is no command, and no domain to ask about it: a usage error, with the nearest
    // command if there is one. With a domain, help goes on below like any other command, its words
    // taken as attachment points.
    if (opts.domain < 0 && optind + 1 == argc) {
      const Verb* near = nearestVerb(argv[optind]);
      if (near)
        return usage(std::string("help: no command '") + argv[optind] + "' (did you mean '" + near->name + "'?)");
      return usage(std::string("help: '") + argv[optind] +
                   "' is no command; for the agent's help on an attachment point give -d DOMAIN");
    }
  }
  // Returns before operands and domain are checked, so "list --help" works without -d.
  if (opts.showHelp) {
    opts.helpFor = info;
    return Status::OK();
  }
  // Takes the function name off the line first, so that the operand count below covers only what
  // follows it.
  if (info->uses & VERB_FUNCTION) {
    if (optind >= argc)
      return usage(std::string(info->name) + " needs a function name: " + info->name + " " + info->operands);
    opts.function = argv[optind++];
  }
  // Exactly one word must be left. It is stored as typed, without boardName, since changing its
  // case could name another file, and apIds stays empty.
  if (info->uses & VERB_FILE) {
    if (optind + 1 != argc) return usage(opts.verbName + " needs one file: " + info->name + " " + info->operands);
    opts.file = argv[optind];
    if (Status fits = checkFits(opts, *info); !fits.ok()) return fits;
    opts.agent.what = opts.verbName + " " + opts.file;
    // Text of up to 60 characters stays whole; longer text becomes its first 57 characters and
    // three dots, 60 again.
    if (opts.agent.what.size() > 60) opts.agent.what = opts.agent.what.substr(0, 57) + "...";
    return Status::OK();
  }
  for (int i = optind; i < argc; ++i) opts.apIds.push_back(boardName(argv[i]));
  int n = int(opts.apIds.size());
  // A negative maxOperands means no upper limit, so only the minimum is tested then.
  if (n < info->minOperands || (info->maxOperands >= 0 && n > info->maxOperands)) {
    if (info->maxOperands == 0) return usage(opts.verbName + " takes no attachment points");
    if (info->minOperands == info->maxOperands)
      return usage(opts.verbName + " needs exactly " + std::to_string(info->minOperands) +
                   " attachment points: " + info->name + " " + info->operands);
    return usage(opts.verbName + " needs at least one attachment point");
  }
  // Comes after the count, so a wrong number of operands is reported before an option that does
  // not fit.
  if (Status fits = checkFits(opts, *info); !fits.ok()) return fits;
  // A one-line description of the command, from the verb as typed and the normalised names: "-d 3
  // list sb2 sb3" gives "list SB2 SB3".
  opts.agent.what = opts.verbName;
  if (info->uses & VERB_FUNCTION) opts.agent.what += " " + opts.function;
  for (const std::string& ap : opts.apIds) opts.agent.what += " " + ap;
  if (opts.agent.what.size() > 60) opts.agent.what = opts.agent.what.substr(0, 57) + "...";
  return Status::OK();
}

}  // namespace

// The second scan runs only after a failure. It can add json and a missing verb to opts, and the
// status returned is still the one from the parse.
Status parseArgs(int argc, char** argv, Options& opts) {
  Status parsed = parseOptions(argc, argv, opts);
  if (!parsed.ok()) scanFailedLine(argc, argv, opts);
  return parsed;
}

// The command, column and exit status parts are produced by other functions, but the option lines
// are written out here, so a new entry in kLongOptions needs its line added by hand.
std::string usageText() {
  return std::string(
             "Usage: rapcm -d DOMAIN [OPTION...] COMMAND [AP...]\n"
             "       rapcm (--all | --free | -d all) [OPTION...] list [AP...]\n"
             "       rapcm [-d DOMAIN] [--json] monitor\n"
             "       rapcm [-y] [-k] [--json] (plan | apply [--check]) FILE\n"
             "       rapcm help [COMMAND] | rapcm COMMAND --help\n"
             "       rapcm --help | --version\n"
             "\n"
             "Works on the attachment points (boards) of one domain of the server.\n"
             "Board names may be typed in any case.\n"
             "\n"
             "Commands:\n") +
         verbUsageLines() +
         "\n"
         "Options:\n"
         "  -d, --domain DOMAIN   domain number 0-17 or letter A-R (any case)\n"
         "      --all, -d all     list: every board of every domain and the unassigned ones\n"
         "      --free            list: the boards no domain owns\n"
         "  -y, --yes             answer yes to every confirmation\n"
         "  -k, --keep-going      on several boards, go on after a board failed\n"
         "                        (default: stop at the first failure)\n"
         "  -q, --quiet           no progress messages, notes, outcomes or summary\n"
         "  -o, --options TEXT    option text passed to the agent (not for list)\n"
         "  -H, --no-headers      list: no heading line\n"
         "      --columns LIST    list: the columns to show, in order, separated by commas\n"
         "                        (" +
         listColumnNames() +
         ")\n"
         "      --json            JSON output, one document on stdout (also for a failure)\n"
         "      --check           apply: show the plan only, with apply's exit status\n"
         "      --agent MODE      which agent serves: daemon (rapcm-agentd, or a monitor\n"
         "                        serving the root), embedded (a simulated platform of\n"
         "                        the command's own) or auto (the default, see below)\n"
         "      --wait SECONDS    wait at most SECONDS for another command (then exit 4)\n"
         "  -h, --help            show this help, or with a command the command's\n"
         "  -V, --version         show the version\n"
         "\n"
         "Without a running rapcm-agentd, rapcm serves a private runtime root itself\n"
         "with the simulated platform for the duration of the command. Never by\n"
         "default where a real agent is expected: in /run/tavo, in a root shared with\n"
         "a group, in a root rapcm-agentd has served (it leaves agentd.served there),\n"
         "or with --agent=daemon; there the command fails (exit 6) and says what to\n"
         "start. --version tells which agent a command would reach.\n"
         "\n"
         "Exit status:\n" +
         exitStatusTable() +
         "\n"
         "Environment:\n"
         "  TAVO_RUNTIME_DIR      the runtime root (default /run/tavo for root and when a\n"
         "                        daemon serves or served it, else $XDG_RUNTIME_DIR/tavo\n"
         "                        or /tmp/tavo-UID)\n"
         "  TAVO_AGENT_SOCKET     the agent's socket (default <runtime root>/agent)\n"
         "  TAVO_AGENT            daemon, embedded or auto, as --agent (which wins)\n"
         "  TAVO_LOG              where library log lines go: syslog (default), stderr,\n"
         "                        journal or a file\n"
         "  NO_COLOR              set: no colour, even on a terminal\n";
}

}  // namespace tavo
