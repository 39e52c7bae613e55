#include "options.h"

#include <getopt.h>

#include <tavo/TavoPaths.h>

#include <cctype>
#include <cstring>

namespace {

struct VerbInfo {
  const char* name;
  Verb verb;
  int minOperands;  // attachment points (after FUNC for private)
  int maxOperands;  // -1: any number
};

// assign/unassign/test/state changes need at least one board: an empty list
// would ask the agent to act on nothing, which is never what was meant.
const VerbInfo kVerbs[] = {
    {"list", Verb::List, 0, -1},
    {"connect", Verb::Connect, 1, -1},
    {"disconnect", Verb::Disconnect, 1, -1},
    {"configure", Verb::Configure, 1, -1},
    {"unconfigure", Verb::Unconfigure, 1, -1},
    {"assign", Verb::Assign, 1, -1},
    {"unassign", Verb::Unassign, 1, -1},
    {"test", Verb::Test, 1, -1},
    {"help", Verb::Help, 0, -1},
    {"resources", Verb::Resources, 0, -1},
    {"private", Verb::Private, 0, -1},
    {"compare", Verb::Compare, 2, 2},
};

const VerbInfo* findVerb(const char* name) {
  for (const VerbInfo& v : kVerbs)
    if (strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

enum { OPT_JSON = 256 };

const option kLongOptions[] = {
    {"domain", required_argument, nullptr, 'd'},
    {"yes", no_argument, nullptr, 'y'},
    {"options", required_argument, nullptr, 'o'},
    {"json", no_argument, nullptr, OPT_JSON},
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
  while ((c = getopt_long(argc, argv, ":d:yo:hV", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'd':
        opts.domain = parseDomain(optarg);
        if (opts.domain < 0) {
          why = std::string("invalid domain '") + optarg + "': use a number 0-17 or a letter A-R";
          return false;
        }
        break;
      case 'y':
        opts.yes = true;
        break;
      case 'o':
        opts.options = optarg;
        opts.haveOptions = true;
        break;
      case OPT_JSON:
        opts.json = true;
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
  const VerbInfo* info = findVerb(opts.verbName.c_str());
  if (info == nullptr) {
    why = "unknown command '" + opts.verbName + "' (try 'rapcm --help')";
    return false;
  }
  opts.verb = info->verb;
  if (opts.verb == Verb::Private) {
    if (optind >= argc) {
      why = "private needs a function name: private FUNC [AP...]";
      return false;
    }
    opts.function = argv[optind++];
  }
  for (int i = optind; i < argc; ++i) opts.apIds.push_back(argv[i]);
  int n = int(opts.apIds.size());
  if (n < info->minOperands || (info->maxOperands >= 0 && n > info->maxOperands)) {
    if (opts.verb == Verb::Compare)
      why = "compare needs exactly two attachment points: compare AP1 AP2";
    else
      why = opts.verbName + " needs at least one attachment point";
    return false;
  }
  if (opts.json && opts.verb != Verb::List && opts.verb != Verb::Resources) {
    why = "--json applies to list and resources only";
    return false;
  }
  if (opts.domain < 0) {
    why = "no domain given: use -d DOMAIN (0-17 or A-R)";
    return false;
  }
  return true;
}

const char* usageText() {
  return "Usage: rapcm -d DOMAIN [-y] [-o OPTIONS] [--json] COMMAND [AP...]\n"
         "       rapcm --help | --version\n"
         "\n"
         "Works on the attachment points (boards) of one domain of the server.\n"
         "\n"
         "Commands:\n"
         "  list [AP...]          list attachment points and their states\n"
         "  connect AP...         connect boards\n"
         "  disconnect AP...      disconnect boards (asks for confirmation)\n"
         "  configure AP...       configure boards\n"
         "  unconfigure AP...     unconfigure boards (asks for confirmation)\n"
         "  assign AP...          assign boards to the domain\n"
         "  unassign AP...        take boards away from the domain\n"
         "  test AP...            test boards\n"
         "  help [AP...]          show the agent's help for attachment points\n"
         "  resources [AP...]     show CPUs, memory, I/O devices and their clients\n"
         "  private FUNC [AP...]  run the agent's private function FUNC\n"
         "  compare AP1 AP2       compare two attachment-point names\n"
         "\n"
         "Options:\n"
         "  -d, --domain DOMAIN   domain number 0-17 or letter A-R (any case)\n"
         "  -y, --yes             answer yes to every confirmation\n"
         "  -o, --options TEXT    option text passed to the agent\n"
         "      --json            JSON output (list, resources)\n"
         "  -h, --help            show this help\n"
         "  -V, --version         show the version\n"
         "\n"
         "Without a running rapcm-agentd, rapcm serves the runtime root itself with\n"
         "the simulated platform for the duration of the command.\n";
}
