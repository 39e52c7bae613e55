#include "options.h"

#include "commands.h"
#include "exit_status.h"

#include <getopt.h>

#include <tavo/TavoPaths.h>

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

enum { OPT_JSON = 256, OPT_ALL, OPT_FREE };

const option kLongOptions[] = {
    {"domain", required_argument, nullptr, 'd'},
    {"yes", no_argument, nullptr, 'y'},
    {"keep-going", no_argument, nullptr, 'k'},
    {"options", required_argument, nullptr, 'o'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"all", no_argument, nullptr, OPT_ALL},
    {"free", no_argument, nullptr, OPT_FREE},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int parseDomain(const std::string& text) {
  if (text.size() == 1 && isalpha(static_cast<unsigned char>(text[0]))) {
    int d = toupper(static_cast<unsigned char>(text[0])) - 'A';
    return d < TAVO_NUM_DOMAINS ? d : -1;
  }
  if (text.empty() || text.size() > 3) return -1;
  int d = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
    d = d * 10 + (c - '0');
  }
  return d < TAVO_NUM_DOMAINS ? d : -1;
}

bool parseArgs(int argc, char** argv, Options& opts, std::string& why) {
  opts = Options();
  optind = 0;  // full re-initialisation of getopt, so parsing can be repeated
  opterr = 0;  // reasons are reported by the caller, in one line
  int c;
  while ((c = getopt_long(argc, argv, ":d:yko:hV", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'd':
        if (strcasecmp(optarg, "all") == 0) {
          opts.allDomains = true;
          break;
        }
        opts.domain = parseDomain(optarg);
        if (opts.domain < 0) {
          why = std::string("invalid domain '") + optarg + "': use a number 0-17 or a letter A-R";
          return false;
        }
        break;
      case 'y':
        opts.yes = true;
        break;
      case 'k':
        opts.keepGoing = true;
        break;
      case 'o':
        opts.options = optarg;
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
      case 'h':
        opts.showHelp = true;
        break;
      case 'V':
        opts.showVersion = true;
        break;
      case ':':
        why = std::string("option '") + argv[optind - 1] + "' needs a value";
        return false;
      default:
        if (optopt)
          why = std::string("unknown option '-") + char(optopt) + "'";
        else
          why = std::string("unknown option '") + argv[optind - 1] + "'";
        return false;
    }
  }
  if (opts.showHelp || opts.showVersion) return true;
  if (optind >= argc) {
    why = "no command given (try 'rapcm --help')";
    return false;
  }
  opts.verbName = argv[optind++];
  const Verb* info = findVerb(opts.verbName);
  if (info == nullptr) {
    why = "unknown command '" + opts.verbName + "' (try 'rapcm --help')";
    return false;
  }
  opts.verb = info;
  if (info->run == runPrivate && info->function == nullptr) {
    if (optind >= argc) {
      why = "private needs a function name: private FUNC [AP...]";
      return false;
    }
    opts.function = argv[optind++];
  }
  for (int i = optind; i < argc; ++i) opts.apIds.push_back(argv[i]);
  int n = int(opts.apIds.size());
  if (n < info->minOperands || (info->maxOperands >= 0 && n > info->maxOperands)) {
    if (info->maxOperands == 2)
      why = "compare needs exactly two attachment points: compare AP1 AP2";
    else
      why = opts.verbName + " needs at least one attachment point";
    return false;
  }
  if (opts.allDomains || opts.freeOnly) {
    if (info->run != runList) {
      why = "--all, --free and -d all apply to list only";
      return false;
    }
    if (opts.allDomains && opts.freeOnly) {
      why = "--all and --free exclude each other";
      return false;
    }
    if (opts.domain >= 0) {
      why = "--all and --free cover every domain: leave out -d";
      return false;
    }
    return true;
  }
  if (opts.allDomains || opts.freeOnly) {
    if (info->run != runList) {
      why = "--all, --free and -d all apply to list only";
      return false;
    }
    if (opts.allDomains && opts.freeOnly) {
      why = "--all and --free exclude each other";
      return false;
    }
    if (opts.domain >= 0) {
      why = "--all and --free cover every domain: leave out -d";
      return false;
    }
    return true;
  }
  if (opts.domain < 0) {
    why = "no domain given: use -d DOMAIN (0-17 or A-R)";
    return false;
  }
  return true;
}

std::string usageText() {
  return std::string(
             "Usage: rapcm -d DOMAIN [-y] [-k] [-o OPTIONS] [--json] COMMAND [AP...]\n"
             "       rapcm (--all | --free | -d all) [--json] list [AP...]\n"
             "       rapcm --help | --version\n"
             "\n"
             "Works on the attachment points (boards) of one domain of the server.\n"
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
         "  -o, --options TEXT    option text passed to the agent\n"
         "      --json            JSON output, one document on stdout (also for a failure)\n"
         "  -h, --help            show this help\n"
         "  -V, --version         show the version\n"
         "\n"
         "Without a running rapcm-agentd, rapcm serves the runtime root itself with\n"
         "the simulated platform for the duration of the command.\n"
         "\n"
         "Exit status:\n" +
         exitStatusTable();
}
