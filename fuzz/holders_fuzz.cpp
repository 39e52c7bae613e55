// agentUnpackHolders on arbitrary text, as rapcm reads the agent's answer
// about its sessions. Whatever it accepts, packed again, reads back the same.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "agent/AgentHolders.h"
#include "fuzz/fuzz_support.h"

namespace {

bool same(const tavo::AgentHolder& a, const tavo::AgentHolder& b) {
  return a.domain == b.domain && a.session == b.session && a.uid == b.uid && a.user == b.user && a.pid == b.pid &&
         a.command == b.command && a.operation == b.operation && a.boards == b.boards && a.since == b.since &&
         a.workingSince == b.workingSince && a.via == b.via;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<tavo::AgentHolder> got = tavo::agentUnpackHolders(text);
  std::vector<tavo::AgentHolder> again = tavo::agentUnpackHolders(tavo::agentPackHolders(got));
  FUZZ_CHECK(again.size() == got.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(got[i], again[i]));
  return 0;
}
