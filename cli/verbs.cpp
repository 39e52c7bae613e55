#include "verbs.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "commands.h"
#include <tavo/rapcm.h>

namespace {

// assign/unassign/test/state changes need at least one board: an empty list
// would ask the agent to act on nothing, which is never what was meant.
const Verb kVerbs[] = {
    {"list", "[AP...]", "list attachment points and their states", 0, -1, runList, 0, nullptr},
    {"connect", "AP...", "connect boards", 1, -1, runStateChange, RAPCM_CMD_CONNECT, nullptr},
    {"disconnect", "AP...", "disconnect boards (asks for confirmation)", 1, -1, runStateChange,
     RAPCM_CMD_DISCONNECT, nullptr},
    {"configure", "AP...", "configure boards", 1, -1, runStateChange, RAPCM_CMD_CONFIGURE, nullptr},
    {"unconfigure", "AP...", "unconfigure boards (asks for confirmation)", 1, -1, runStateChange,
     RAPCM_CMD_UNCONFIGURE, nullptr},
    {"assign", "AP...", "assign boards to the domain", 1, -1, runPrivate, 0, "assign"},
    {"unassign", "AP...", "take boards away from the domain", 1, -1, runPrivate, 0, "unassign"},
    {"test", "AP...", "test boards", 1, -1, runTest, 0, nullptr},
    {"help", "[AP...]", "show the agent's help for attachment points", 0, -1, runHelp, 0, nullptr},
    {"resources", "[AP...]", "show CPUs, memory, I/O devices and their clients", 0, -1, runResources, 0, nullptr},
    {"private", "FUNC [AP...]", "run the agent's private function FUNC", 0, -1, runPrivate, 0, nullptr},
    {"compare", "AP1 AP2", "compare two attachment-point names", 2, 2, runCompare, 0, nullptr},
};

}  // namespace

const Verb* findVerb(const std::string& name) {
  for (const Verb& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

std::string verbUsageLines() {
  size_t width = 0;
  for (const Verb& v : kVerbs) width = std::max(width, strlen(v.name) + 1 + strlen(v.operands));
  std::string out;
  for (const Verb& v : kVerbs) {
    std::string head = std::string(v.name) + " " + v.operands;
    out += "  " + head + std::string(width + 2 - head.size(), ' ') + v.summary + "\n";
  }
  return out;
}
