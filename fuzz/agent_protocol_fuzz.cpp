// The agent protocol decoder: frames read with agentRecv from a socket pair
// (first byte even) or bytes handed to AgentMessage::unpack (odd), then
// every getter on every key. A message that decodes packs again to a message
// that reads back the same.

#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugin/platform/AgentProtocol.h"

namespace {

constexpr size_t kMaxBytes = 64 * 1024;
constexpr int kMaxFrames = 4;

const char* const kKeys[] = {
    AGENT_KEY_OP,      AGENT_KEY_DOMAIN,   AGENT_KEY_LOCALE,     AGENT_KEY_CMD,          AGENT_KEY_FUNCTION,
    AGENT_KEY_OPTIONS, AGENT_KEY_LISTOPTS, AGENT_KEY_FLAGS,      AGENT_KEY_LVAL,         AGENT_KEY_IVAL,
    AGENT_KEY_AP_ID1,  AGENT_KEY_AP_ID2,   AGENT_KEY_CONFP,      AGENT_KEY_MSGP,         AGENT_KEY_ERRSTRING_GIVEN,
    AGENT_KEY_RESULT,  AGENT_KEY_SESSION,  AGENT_KEY_RANDOM_REQ, AGENT_KEY_RANDOM_REPLY, AGENT_KEY_ERRSTRING,
    AGENT_KEY_LIST,    AGENT_KEY_PACKED,
};

// Everything a reader can learn from a message, in one comparable record.
struct Reading {
  std::vector<std::string> values;
  void add(bool ok, const std::string& v) { values.push_back(ok ? v : "<bad>"); }
  bool operator==(const Reading& o) const { return values == o.values; }
};

Reading readAll(const AgentMessage& m) {
  Reading r;
  for (const char* key : kKeys) {
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    bool b = false, present = false;
    uint32_t w1 = 0, w2 = 0;
    AgentText text;
    std::vector<char> bytes;
    r.add(m.has(key), "has");
    r.add(m.getInt32(key, i32), std::to_string(i32));
    r.add(m.getUint32(key, u32), std::to_string(u32));
    r.add(m.getInt64(key, i64), std::to_string(i64));
    r.add(m.getBool(key, b), std::to_string(b));
    r.add(m.getText(key, text), text ? "'" + *text + "'" : "null");
    r.add(m.getWords(key, present, w1, w2), std::to_string(present) + std::to_string(w1) + std::to_string(w2));
    r.add(m.getBytes(key, bytes), std::string(bytes.begin(), bytes.end()));
  }
  AgentApIds ids;
  bool ok = m.getApIds(ids);
  std::string v = std::to_string(ids.n) + (ids.null ? "N" : "");
  for (const AgentText& name : ids.names) v += name ? "," + *name : ",null";
  r.add(ok, v);
  return r;
}

void check(const AgentMessage& m) {
  Reading first = readAll(m);
  std::vector<char> packed;
  if (!m.pack(packed)) return;  // e.g. a list that libnvpair cannot encode again
  AgentMessage again;
  FUZZ_CHECK(again.unpack(packed.data(), packed.size()));
  FUZZ_CHECK(readAll(again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxBytes) return 0;
  const bool framed = (data[0] & 1) == 0;
  ++data;
  --size;
  if (!framed) {
    AgentMessage m;
    if (m.unpack(reinterpret_cast<const char*>(data), size)) check(m);
    return 0;
  }
  fuzz::Pair pair;
  fuzz::feed(pair.fd[0], data, size);
  shutdown(pair.fd[0], SHUT_WR);
  for (int i = 0; i < kMaxFrames; ++i) {
    AgentMessage m;
    int rc = agentRecv(pair.fd[1], m);
    FUZZ_CHECK(rc == AGENT_IO_OK || rc == AGENT_IO_CLOSED || rc == AGENT_IO_FAILED || rc == AGENT_IO_MALFORMED);
    if (rc != AGENT_IO_OK) break;
    check(m);
  }
  return 0;
}
