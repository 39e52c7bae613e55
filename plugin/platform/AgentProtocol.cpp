/*
 * Carries agent messages over a stream socket as length-prefixed, packed name-value lists. The put
 * methods add pairs to the libnvpair list of an AgentMessage and record a failure in failed_, so
 * callers can add many values and learn of trouble once, when pack refuses. Sending goes through
 * agentPackFrame, which writes the length in front of the packed bytes; receiving goes through
 * agentRecvGrowing, which ends in unpack, after which the get methods copy values out.
 * agentRecvReply adds the skipping of keepalives. The only state shared between messages is the
 * keepalive interval, an atomic.
 */
#include "plugin/platform/AgentProtocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <libnvpair.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "plugin/platform/AgentRecvFrame.h"
#include "plugin/platform/TavoNvSafe.h"
#include "plugin/platform/TavoSocket.h"

namespace {

nvlist_t* nv(void* p) { return static_cast<nvlist_t*>(p); }

// A list travels as its count, whether the array was null, one mask byte
// per entry (1 = a name, 0 = a null entry) and the names that are not null,
// in order: the packed format has no null strings.
constexpr const char* kApIdsN = "ap_ids_n";
constexpr const char* kApIdsNull = "ap_ids_null";
constexpr const char* kApIdsMask = "ap_ids_mask";
constexpr const char* kApIds = "ap_ids";

// Nothing in AgentMessage throws: an allocation that fails inside a call is
// that call failing.
template <typename F>
bool allocating(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

AgentMessage::AgentMessage() : list_(nullptr), failed_(false) {
  nvlist_t* l = nullptr;
  // With NV_UNIQUE_NAME, putting a key again replaces its earlier value. If the allocation fails,
  // list_ stays null: later puts do nothing and pack returns false.
  if (nvlist_alloc(&l, NV_UNIQUE_NAME, 0) != 0) failed_ = true;
  list_ = l;
}

// A moved-from message holds a null list, which nvlist_free ignores.
AgentMessage::~AgentMessage() { nvlist_free(nv(list_)); }

AgentMessage::AgentMessage(AgentMessage&& other) noexcept : list_(other.list_), failed_(other.failed_) {
  other.list_ = nullptr;
}

AgentMessage& AgentMessage::operator=(AgentMessage&& other) noexcept {
  // Without this test a self-move would free the list and then lose it.
  if (this != &other) {
    nvlist_free(nv(list_));
    list_ = other.list_;
    failed_ = other.failed_;
    other.list_ = nullptr;
  }
  return *this;
}

void AgentMessage::note(int rc) {
  // Sticky: a later success does not clear the mark, so a message with a missing pair cannot be
  // packed.
  if (rc != 0) failed_ = true;
}

void AgentMessage::putInt32(const char* key, int32_t v) {
  if (list_) note(nvlist_add_int32(nv(list_), key, v));
}

void AgentMessage::putUint32(const char* key, uint32_t v) {
  if (list_) note(nvlist_add_uint32(nv(list_), key, v));
}

void AgentMessage::putInt64(const char* key, int64_t v) {
  if (list_) note(nvlist_add_int64(nv(list_), key, v));
}

void AgentMessage::putBool(const char* key, bool v) {
  if (list_) note(nvlist_add_boolean_value(nv(list_), key, v ? B_TRUE : B_FALSE));
}

void AgentMessage::putText(const char* key, const char* text) {
  // Leaving the key out is how null travels; an empty text is still added, so getText can tell
  // them apart.
  if (list_ && text) note(nvlist_add_string(nv(list_), key, text));
}

void AgentMessage::putText(const char* key, const AgentText& text) {
  if (text) putText(key, text->c_str());
}

void AgentMessage::putWords(const char* key, uint32_t first, uint32_t second) {
  uint32_t words[2] = {first, second};
  if (list_) note(nvlist_add_uint32_array(nv(list_), key, words, 2));
}

void AgentMessage::putBytes(const char* key, const void* data, size_t n) {
  // An empty array is left out: absent reads back as empty.
  if (!list_ || n == 0) return;
  // Checked before the size is narrowed to uint_t below, where 4 GiB + 1 bytes would otherwise
  // become 1.
  if (n > AGENT_MAX_FRAME) {
    failed_ = true;
    return;
  }
  note(nvlist_add_byte_array(nv(list_), key, static_cast<uchar_t*>(const_cast<void*>(data)), uint_t(n)));
}

AgentApIds agentApIds(int n, char* const* ap_ids) {
  AgentApIds ids;
  ids.n = n;
  ids.null = ap_ids == nullptr;
  // A negative n copies nothing but is kept in ids.n, so the receiver sees the same count the
  // caller gave.
  if (ap_ids)
    for (int i = 0; i < n; ++i) ids.names.push_back(agentText(ap_ids[i]));
  return ids;
}

void AgentMessage::putApIds(int n, char* const* ap_ids) {
  AgentApIds ids;
  bool built = allocating([&] {
    ids = agentApIds(n, ap_ids);
    return true;
  });
  if (built)
    putApIds(ids);
  else
    failed_ = true;
}

void AgentMessage::putApIds(const AgentApIds& ids) {
  putInt32(kApIdsN, ids.n);
  putBool(kApIdsNull, ids.null);
  // Only the count and the null flag go out here; getApIds refuses such a list if a mask or names
  // come with it.
  if (ids.null || ids.names.empty()) return;
  std::vector<uint8_t> mask;
  std::vector<char*> names;
  bool built = allocating([&] {
    for (const AgentText& name : ids.names) {
      mask.push_back(name ? 1 : 0);
      // These pointers borrow from ids, which is enough because libnvpair copies the strings when
      // they are added.
      if (name) names.push_back(const_cast<char*>(name->c_str()));
    }
    return true;
  });
  if (!built) failed_ = true;
  if (!list_ || !built) return;
  // For {"a", null, "b"} the count is 3, the mask 1, 0, 1 and the names "a", "b". If every entry
  // is null, the mask goes alone.
  note(nvlist_add_uint8_array(nv(list_), kApIdsMask, mask.data(), uint_t(mask.size())));
  if (!names.empty()) note(nvlist_add_string_array(nv(list_), kApIds, names.data(), uint_t(names.size())));
}

bool AgentMessage::has(const char* key) const { return list_ && nvlist_exists(nv(list_), key); }

bool AgentMessage::getInt32(const char* key, int32_t& v) const {
  return list_ && nvlist_lookup_int32(nv(list_), key, &v) == 0;
}

bool AgentMessage::getUint32(const char* key, uint32_t& v) const {
  return list_ && nvlist_lookup_uint32(nv(list_), key, &v) == 0;
}

bool AgentMessage::getInt64(const char* key, int64_t& v) const {
  return list_ && nvlist_lookup_int64(nv(list_), key, &v) == 0;
}

bool AgentMessage::getBool(const char* key, bool& v) const {
  v = false;
  // Tested first because a failed lookup alone would not tell an absent key, which is allowed,
  // from one of the wrong type.
  if (!has(key)) return true;
  boolean_t b;
  if (nvlist_lookup_boolean_value(nv(list_), key, &b) != 0) return false;
  v = b == B_TRUE;
  return true;
}

bool AgentMessage::getText(const char* key, AgentText& v) const {
  v.reset();
  if (!has(key)) return true;
  char* s = nullptr;
  if (nvlist_lookup_string(nv(list_), key, &s) != 0 || s == nullptr) return false;
  return allocating([&] {
    v = std::string(s);
    return true;
  });
}

bool AgentMessage::getWords(const char* key, bool& present, uint32_t& first, uint32_t& second) const {
  present = false;
  first = second = 0;
  if (!has(key)) return true;
  uint32_t* words = nullptr;
  uint_t n = 0;
  // The length must be exactly two before words[0] and words[1] are read.
  if (nvlist_lookup_uint32_array(nv(list_), key, &words, &n) != 0 || n != 2) return false;
  present = true;
  first = words[0];
  second = words[1];
  return true;
}

bool AgentMessage::getBytes(const char* key, std::vector<char>& v) const {
  v.clear();
  if (!has(key)) return true;
  uchar_t* data = nullptr;
  uint_t n = 0;
  if (nvlist_lookup_byte_array(nv(list_), key, &data, &n) != 0) return false;
  // The looked-up bytes belong to the list and go with it, so the caller gets a copy.
  return allocating([&] {
    v.assign(reinterpret_cast<char*>(data), reinterpret_cast<char*>(data) + n);
    return true;
  });
}

bool AgentMessage::getApIds(AgentApIds& ids) const {
  ids = AgentApIds();
  if (!getInt32(kApIdsN, ids.n) || !getBool(kApIdsNull, ids.null)) return false;
  if (ids.null || ids.n <= 0) return !has(kApIdsMask) && !has(kApIds);
  uint8_t* mask = nullptr;
  uint_t maskLen = 0;
  // The mask must match the count, so the loop below is bounded by data that really arrived and
  // not by the number in the message.
  if (nvlist_lookup_uint8_array(nv(list_), kApIdsMask, &mask, &maskLen) != 0 || maskLen != uint_t(ids.n)) return false;
  char** names = nullptr;
  uint_t nameCount = 0;
  if (has(kApIds) && nvlist_lookup_string_array(nv(list_), kApIds, &names, &nameCount) != 0) return false;
  uint_t next = 0;
  return allocating([&] {
    for (uint_t i = 0; i < maskLen; ++i) {
      if (mask[i] == 0) {
        ids.names.push_back(std::nullopt);
        continue;
      }
      // Refuses a mask byte other than 0 or 1, and a 1 with no name left: mask 1, 0, 1 with one
      // name fails at the third entry.
      if (mask[i] != 1 || next >= nameCount || names[next] == nullptr) return false;
      ids.names.push_back(std::string(names[next++]));
    }
    // Names left over are an error too, as with three names for mask 1, 0, 1.
    return next == nameCount;
  });
}

// Packed in place, behind the lead: a large reply (a resource snapshot) is
// neither copied out of libnvpair's buffer nor moved to make room for its
// length.
bool AgentMessage::pack(std::vector<char>& out, size_t lead) const {
  if (failed_ || !list_) return false;
  size_t size = 0;
  if (nvlist_size(nv(list_), &size, NV_ENCODE_NATIVE) != 0) return false;
  bool room = allocating([&] {
    out.assign(lead + size, 0);
    return true;
  });
  if (!room) return false;
  // A non-null buffer makes nvlist_pack write into it instead of allocating its own; size tells it
  // the room, measured above with the same encoding.
  char* buf = out.data() + lead;
  if (nvlist_pack(nv(list_), &buf, &size, NV_ENCODE_NATIVE, 0) != 0) return false;
  out.resize(lead + size);
  return true;
}

bool AgentMessage::unpack(const char* buf, size_t size) {
  nvlist_t* l = nullptr;
  // The old list is freed only after this succeeds, so bytes that do not unpack leave the message
  // unchanged.
  if (tavoNvUnpack(buf, size, &l) != 0) return false;
  nvlist_free(nv(list_));
  list_ = l;
  failed_ = false;
  return true;
}

bool agentPackFrame(const AgentMessage& msg, std::vector<char>& frame) {
  uint32_t len = 0;
  // The zero len only supplies the header's size here. A 100-byte body gives a 104-byte frame
  // whose length word is 100, since the header does not count itself.
  if (!msg.pack(frame, sizeof len) || frame.size() - sizeof len > AGENT_MAX_FRAME) return false;
  len = htonl(uint32_t(frame.size() - sizeof len));
  memcpy(frame.data(), &len, sizeof len);
  return true;
}

int agentSend(int fd, const AgentMessage& msg) {
  std::vector<char> frame;
  // Nothing has been written yet at this point, so the stream is still at a frame boundary.
  if (!agentPackFrame(msg, frame)) return AGENT_IO_MALFORMED;
  return tavoWriteAll(fd, frame.data(), frame.size()) == 0 ? AGENT_IO_OK : AGENT_IO_FAILED;
}

namespace {

std::atomic<int> gKeepaliveMs{AGENT_KEEPALIVE_INTERVAL_MS};

}  // namespace

int agentKeepaliveInterval() { return gKeepaliveMs.load(); }

// Negative values restore the default as well, which keeps the limit in agentRecvReply positive.
void agentSetKeepaliveInterval(int ms) { gKeepaliveMs.store(ms > 0 ? ms : AGENT_KEEPALIVE_INTERVAL_MS); }

int agentRecv(int fd, AgentMessage& msg, int limitMs) {
  // Agrees to every growth, so AGENT_MAX_FRAME is the only size limit and AGENT_IO_FULL does not
  // come from here.
  return agentRecvGrowing(fd, msg, limitMs, [](size_t) { return true; });
}

AgentMessage agentKeepaliveMessage() {
  AgentMessage m;
  m.putBool(AGENT_KEY_KEEPALIVE, true);
  return m;
}

int agentRecvReply(int fd, AgentMessage& reply) {
  // By default 5000 * 3 = 15000 ms. Read once, so a change of interval during the wait does not
  // affect it.
  const int limitMs = agentKeepaliveInterval() * AGENT_KEEPALIVE_MISSED;
  int rc;
  // Each pass starts a new deadline, so the limit applies to one frame and not to the whole wait;
  // an agent that keeps sending keepalives may take as long as it needs.
  do rc = agentRecv(fd, reply, limitMs);
  while (rc == AGENT_IO_OK && reply.has(AGENT_KEY_KEEPALIVE));
  return rc;
}
