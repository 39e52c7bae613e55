// The packed snapshot: round trip, the layout as plain libnvpair sees it,
// and rejection of whatever another process might send.

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rsrc_info_fixture.h"

using namespace ri_fixture;

namespace {

using Bytes = std::string;

// Takes ownership of nvl and frees it after packing, so a caller can pass a freshly built list
// straight in, as kProps does with props("p"). Starting from a null buf makes nvlist_pack allocate
// the block, which is why it is freed here.
Bytes packOf(nvlist_t* nvl) {
  char* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(nvlist_pack(nvl, &buf, &size, NV_ENCODE_NATIVE, 0), 0);
  Bytes out(buf, size);
  free(buf);
  nvlist_free(nvl);
  return out;
}

// Unlike packOf, this leaves its argument alive: the caller still owns hdl and has to pass it to
// ri_fini. The buffer from ri_pack belongs to the caller and is released with free.
Bytes riPack(ri_hdl_t* hdl) {
  char* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(ri_pack(hdl, &buf, &size), 0);
  Bytes out(buf, size);
  free(buf);
  return out;
}

// Unpacks from a heap block of exactly the buffer's size, so that any read
// past it shows under AddressSanitizer.
int riUnpack(const Bytes& bytes, ri_hdl_t** hdlp) {
  std::vector<char> exact(bytes.begin(), bytes.end());
  // For empty input, data() of the empty vector may be null, so the "empty buffer" case can reach
  // ri_unpack as a null pointer of size 0. It is expected to give -1, not the 2 used for a missing
  // hdlp.
  return ri_unpack(exact.data(), exact.size(), hdlp);
}

// ---- the layout, decoded with plain libnvpair ----

// A packed list as text: "U" marks the unique-name flag; byte arrays are
// shown decoded, since every one of them holds a packed list.
std::string shape(const uchar_t* bytes, size_t size) {
  // Byte 0 of a packed stream names its encoding. Because shape calls itself for nested arrays,
  // the check covers the inner lists as well as the outermost one.
  EXPECT_EQ(bytes[0], NV_ENCODE_NATIVE);
  nvlist_t* nvl = nullptr;
  if (nvlist_unpack(reinterpret_cast<char*>(const_cast<uchar_t*>(bytes)), size, &nvl, 0) != 0) return "<not a list>";
  std::string out = nvlist_nvflag(nvl) == NV_UNIQUE_NAME ? "U{" : nvlist_nvflag(nvl) == 0 ? "{" : "?{";
  for (nvpair_t* p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
    // The text ends in '{' only before the first pair, since every value ends in a digit, a quote
    // or a closing brace. That makes the last character enough to decide on a comma.
    if (out.back() != '{') out += ',';
    out += std::string(nvpair_name(p)) + ":";
    int32_t i32 = 0;
    char* str = nullptr;
    uchar_t* sub = nullptr;
    uint_t n = 0;
    switch (nvpair_type(p)) {
      case DATA_TYPE_INT32:
        nvpair_value_int32(p, &i32);
        out += "i32=" + std::to_string(i32);
        break;
      case DATA_TYPE_STRING:
        nvpair_value_string(p, &str);
        out += "'" + std::string(str) + "'";
        break;
      case DATA_TYPE_BYTE_ARRAY:
        nvpair_value_byte_array(p, &sub, &n);
        // sub points into storage owned by nvl, so nvl can be freed only after the loop has
        // finished with all pairs.
        out += shape(sub, n);
        break;
      // Any other type is printed as its number, so a pair of an unexpected type makes the text
      // comparison fail instead of being skipped.
      default:
        out += "type" + std::to_string(nvpair_type(p));
    }
  }
  nvlist_free(nvl);
  return out + "}";
}

std::string shape(const Bytes& b) { return shape(reinterpret_cast<const uchar_t*>(b.data()), b.size()); }

// A null verbose leaves verbose_props null from calloc, and the packed record then has no
// ri.cli_v_props entry at all. The caller links the client into a tree, which frees it.
ri_client_t* plainClient(const char* usage, const char* verbose) {
  auto* c = static_cast<ri_client_t*>(calloc(1, sizeof(ri_client_t)));
  c->usage_props = props(usage);
  if (verbose) c->verbose_props = props(verbose);
  return c;
}

TEST(RsrcInfoPack, LayoutAsPlainLibnvpairSeesIt) {
  ri_hdl_t* empty = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  // Empty lists are still written, as packed lists without pairs. The reading side depends on
  // this: a missing ri.h_aps or ri.h_mcaps is rejected in CraftedBuffers.
  EXPECT_EQ(shape(riPack(empty)), "U{ri.h_flags:i32=0,ri.h_aps:{},ri.h_ccaps:{},ri.h_mcaps:{}}");
  ri_fini(empty);

  ri_hdl_t* h = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  h->flags = 7;
  h->aps = static_cast<ri_ap_t*>(calloc(1, sizeof(ri_ap_t)));
  h->aps->conf_props = props("a");
  h->aps->cpus = dev("c", {plainClient("u", "v")});
  // Two clients in one list show why element lists lack the unique-name flag: both pairs are
  // called ri.cli_t, and a unique-name list would keep only the last one added.
  h->cpu_cap_clients = chain<ri_client_t>({plainClient("k", nullptr), plainClient("l", nullptr)});
  EXPECT_EQ(shape(riPack(h)),
            "U{ri.h_flags:i32=7,"
            "ri.h_aps:{ri.ap_t:U{ri.ap_props:U{name:'a'},"
            /**/
            "ri.ap_cpus:{ri.dev_t:U{ri.dev_props:U{name:'c'},"
            /*    */
            "ri.dev_clients:{ri.cli_t:U{ri.cli_u_props:U{name:'u'},ri.cli_v_props:U{name:'v'}}}}},"
            /**/
            "ri.ap_mems:{},ri.ap_ios:{}}},"
            "ri.h_ccaps:{ri.cli_t:U{ri.cli_u_props:U{name:'k'}},ri.cli_t:U{ri.cli_u_props:U{name:'l'}}},"
            "ri.h_mcaps:{}}");
  ri_fini(h);
}

// ---- round trip ----

TEST(RsrcInfoPack, RoundTripGivesAnEqualTree) {
  ri_hdl_t* original = sampleTree();
  Bytes packed = riPack(original);
  ri_hdl_t* copy = reinterpret_cast<ri_hdl_t*>(1);
  ASSERT_EQ(riUnpack(packed, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(describe(copy), kSampleText);
  // Packing is deterministic, so equal bytes mean every property value,
  // type and order came back.
  EXPECT_EQ(riPack(copy), packed);
  ri_fini(copy);
  ri_fini(original);

  ri_hdl_t* empty = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  // The smallest int32 shows that the sign and all 32 bits of flags survive the round trip.
  empty->flags = INT32_MIN;
  ASSERT_EQ(riUnpack(riPack(empty), &copy), 0);
  EXPECT_EQ(describe(copy), "flags=-2147483648 ccaps: mcaps:");
  ri_fini(copy);
  ri_fini(empty);
}

// ---- pack errors ----

TEST(RsrcInfoPack, MissingRequiredListFailsWithNothingReturned) {
  struct Case {
    const char* name;
    // Returns the address of the field, not its value, so the loop can both free the list and
    // clear the pointer in the tree.
    nvlist_t** (*slot)(ri_hdl_t*);
  };
  // The cases cover each kind of record that has a required list: an access point, a device, a
  // client below a device and a client in a cap list. Verbose props are absent from the table
  // because they are optional.
  const Case cases[] = {
      {"second ap's conf_props", [](ri_hdl_t* h) { return &h->aps->next->conf_props; }},
      {"last io's conf_props", [](ri_hdl_t* h) { return &h->aps->next->ios->conf_props; }},
      {"device client's usage_props", [](ri_hdl_t* h) { return &h->aps->mems->next->clients->usage_props; }},
      {"mem cap client's usage_props", [](ri_hdl_t* h) { return &h->mem_cap_clients->usage_props; }},
  };
  for (const auto& c : cases) {
    ri_hdl_t* h = sampleTree();
    nvlist_t** slot = c.slot(h);
    // The list is freed before its slot is cleared, so nothing leaks, and the null slot keeps the
    // later ri_fini from freeing it a second time.
    nvlist_free(*slot);
    *slot = nullptr;
    // Starting from 1 and 99 proves that a failing ri_pack resets both outputs; with null and 0
    // the checks below would pass even if it never touched them.
    char* buf = reinterpret_cast<char*>(1);
    size_t size = 99;
    EXPECT_EQ(ri_pack(h, &buf, &size), 1) << c.name;
    EXPECT_EQ(buf, nullptr) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
    ri_fini(h);
  }
}

TEST(RsrcInfoPack, NullArgumentsGiveTwo) {
  ri_hdl_t* h = sampleTree();
  char* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(ri_pack(nullptr, &buf, &size), 2);
  EXPECT_EQ(ri_pack(h, nullptr, &size), 2);
  EXPECT_EQ(ri_pack(h, &buf, nullptr), 2);
  ri_fini(h);
  // The buffer must not be read when there is nowhere to put a tree.
  EXPECT_EQ(ri_unpack(nullptr, 64, nullptr), 2);
}

// ---- unpack of crafted buffers ----

struct Val {
  // Both constructors are implicit so that tables can mix packed lists and plain literals. A
  // literal needs the const char* one, as going through std::string first would take two
  // user-defined conversions. That one stops at the first NUL, so packed data has to arrive as
  // Bytes.
  Val(Bytes b) : bytes(std::move(b)) {}
  Val(const char* b) : bytes(b) {}
  static Val int32(int32_t v) {
    Val out("");
    out.isInt = true;
    out.i = v;
    return out;
  }
  Bytes bytes;
  bool isInt = false;
  int32_t i = 0;
};
using Entries = std::vector<std::pair<std::string, Val>>;

// The flag decides what happens to repeated keys: 0 keeps every pair, NV_UNIQUE_NAME keeps the
// last. Values are copied into the list as they are added, and packOf frees the list, so nothing
// is left for the caller to release.
Bytes list(int flag, const Entries& entries) {
  nvlist_t* nvl = nullptr;
  nvlist_alloc(&nvl, flag, 0);
  for (const auto& [key, v] : entries) {
    if (v.isInt)
      nvlist_add_int32(nvl, key.c_str(), v.i);
    else
      nvlist_add_byte_array(nvl, key.c_str(), reinterpret_cast<uchar_t*>(const_cast<char*>(v.bytes.data())),
                            v.bytes.size());
  }
  return packOf(nvl);
}
Bytes record(const Entries& e) { return list(NV_UNIQUE_NAME, e); }
// Flag 0 lets every record carry the same name. An empty recs still yields a valid packed list
// with no pairs, which is how goodAp expresses an access point without mems.
Bytes elements(const char* name, const std::vector<Bytes>& recs) {
  Entries e;
  for (const auto& r : recs) e.emplace_back(name, r);
  return list(0, e);
}

// Works on its own copy, so the good templates stay intact. A key that exists keeps its position
// and only its value changes; for example, set(goodTop(), "ri.h_flags", kProps) turns the first
// entry from an int32 into a byte array. An unknown key is appended.
Entries set(Entries e, const std::string& key, const Val& v) {
  for (auto& kv : e)
    if (kv.first == key) {
      kv.second = v;
      return e;
    }
  e.emplace_back(key, v);
  return e;
}
Entries drop(Entries e, const std::string& key) {
  for (auto it = e.begin(); it != e.end(); ++it)
    if (it->first == key) {
      // Erasing invalidates the iterator, so the loop must end here. A key that is not found
      // leaves the entries unchanged, and a misspelt one would therefore produce a valid snapshot.
      e.erase(it);
      break;
    }
  return e;
}

const Bytes kProps = packOf(props("p"));

Entries goodClient() { return {{"ri.cli_u_props", kProps}, {"ri.cli_v_props", kProps}}; }
Entries goodDev() {
  return {{"ri.dev_props", kProps}, {"ri.dev_clients", elements(RI_CLIENT_T, {record(goodClient())})}};
}
// One cpu, no mems and one io, so the baseline exercises both filled and empty device lists.
Entries goodAp() {
  return {{"ri.ap_props", kProps},
          {"ri.ap_cpus", elements(RI_DEV_T, {record(goodDev())})},
          {"ri.ap_mems", elements(RI_DEV_T, {})},
          {"ri.ap_ios", elements(RI_DEV_T, {record(goodDev())})}};
}
Entries goodTop() {
  return {{"ri.h_flags", Val::int32(3)},
          {"ri.h_aps", elements(RI_AP_T, {record(goodAp())})},
          {"ri.h_ccaps", elements(RI_CLIENT_T, {record(goodClient())})},
          {"ri.h_mcaps", elements(RI_CLIENT_T, {})}};
}
// A valid snapshot with one record replaced (the last one of its kind, so
// that good records built before it must be freed too).
Bytes withAp(const Entries& ap) {
  return record(set(goodTop(), "ri.h_aps", elements(RI_AP_T, {record(goodAp()), record(ap)})));
}
Bytes withDev(const Entries& dev) {
  return withAp(set(goodAp(), "ri.ap_ios", elements(RI_DEV_T, {record(goodDev()), record(dev)})));
}
// The replacement travels outwards through withDev and withAp: the bad client is second in its
// device, that device is second among the ios, and its access point is second in the tree. Good
// siblings thus precede it at all three levels.
Bytes withClient(const Entries& cli) {
  return withDev(set(goodDev(), "ri.dev_clients", elements(RI_CLIENT_T, {record(goodClient()), record(cli)})));
}

// A property list whose string lost its NUL, the only terminator in its
// pair: libnvpair's decoder then scans past the block it allocated.
Bytes unterminated(bool inNestedList) {
  nvlist_t* nvl = props("p");
  // Without nesting, holder is nvl itself, so the string lands in the outer list and there is
  // nothing extra to free.
  nvlist_t* holder = nvl;
  if (inNestedList) nvlist_alloc(&holder, NV_UNIQUE_NAME, 0);
  nvlist_add_string(holder, "s", "AAAAAAA");  // 7 + NUL fill the aligned value exactly
  if (inNestedList) {
    nvlist_add_nvlist(nvl, "sub", holder);
    // nvlist_add_nvlist stores a copy, so holder still has to be freed here.
    nvlist_free(holder);
  }
  Bytes b = packOf(nvl);
  // Offset 7 from the first 'A' is the string's NUL. Overwriting it in place leaves all recorded
  // sizes valid, so only a check of the string itself can notice.
  b[b.find("AAAAAAA") + 7] = 'A';
  return b;
}

// A property list with depth embedded lists, one inside the other.
// libnvpair refuses to pack more than 100 levels, so deeper input is spliced
// from the native layout: a 4-byte stream header and an 8-byte list header,
// then pairs that start with their int32 size; an embedded list's pairs
// follow its own pair, and every list ends with 4 zero bytes.
Bytes nested(int depth) {
  nvlist_t* outer = nullptr;
  nvlist_alloc(&outer, NV_UNIQUE_NAME, 0);
  nvlist_t* leaf = props("leaf");
  nvlist_add_nvlist(outer, "n", leaf);
  nvlist_free(leaf);
  Bytes one = packOf(outer);
  const size_t start = 12;
  int32_t pairSize = 0;
  // memcpy reads the size without assuming that the character buffer is aligned for an int32.
  memcpy(&pairSize, &one[start], sizeof pairSize);
  Bytes out = one.substr(0, start);
  // Each copy of the "n" pair opens one more level, because the bytes after an embedded list's
  // pair are read as that list's content.
  for (int i = 0; i < depth; ++i) out += one.substr(start, pairSize);
  out += one.substr(start + pairSize);
  // The tail copied above already ends two lists, the innermost and the outermost. Each further
  // level needs its own 4 zero bytes: depth 3 adds 2 endings, giving 4 for three embedded lists
  // and the outer one.
  for (int i = 1; i < depth; ++i) out += Bytes(4, '\0');
  return out;
}

// Each rejected case differs from an accepted snapshot in one respect, so a -1 can be traced to
// that change. The 100 and 101 deep lists pin the nesting limit from both sides.
TEST(RsrcInfoUnpack, CraftedBuffers) {
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
  };
  const Entries apBad = set(goodAp(), "ri.ap_props", "junk: not a packed list");
  const Case cases[] = {
      {"valid baseline", record(goodTop()), 0},
      {"client without verbose props", withClient(drop(goodClient(), "ri.cli_v_props")), 0},
      {"property list nested 100 deep", withDev(set(goodDev(), "ri.dev_props", nested(100))), 0},

      {"not a packed list", "definitely not a packed list", -1},
      {"empty buffer", "", -1},
      {"ap element with another name", record(set(goodTop(), "ri.h_aps", elements(RI_DEV_T, {record(goodAp())}))), -1},
      {"ap element not a byte array", record(set(goodTop(), "ri.h_aps", list(0, {{RI_AP_T, Val::int32(1)}}))), -1},
      {"client element with another name",
       withDev(set(goodDev(), "ri.dev_clients", elements(RI_DEV_T, {record(goodClient())}))), -1},
      {"ap element not a packed list", record(set(goodTop(), "ri.h_aps", elements(RI_AP_T, {"junk"}))), -1},
      {"ap element of zero bytes", record(set(goodTop(), "ri.h_aps", elements(RI_AP_T, {""}))), -1},
      {"flags missing", record(drop(goodTop(), "ri.h_flags")), -1},
      {"flags not an int32", record(set(goodTop(), "ri.h_flags", kProps)), -1},
      {"aps missing", record(drop(goodTop(), "ri.h_aps")), -1},
      {"mem caps missing", record(drop(goodTop(), "ri.h_mcaps")), -1},
      {"mem caps an int32", record(set(goodTop(), "ri.h_mcaps", Val::int32(0))), -1},
      {"ap props missing", withAp(drop(goodAp(), "ri.ap_props")), -1},
      {"ap ios missing", withAp(drop(goodAp(), "ri.ap_ios")), -1},
      {"dev props missing", withDev(drop(goodDev(), "ri.dev_props")), -1},
      {"dev clients missing", withDev(drop(goodDev(), "ri.dev_clients")), -1},
      {"usage props missing", withClient(drop(goodClient(), "ri.cli_u_props")), -1},
      {"ap props not a packed list", withAp(apBad), -1},
      {"cpu list not a packed list", withAp(set(goodAp(), "ri.ap_cpus", "junk")), -1},
      {"verbose props not a packed list", withClient(set(goodClient(), "ri.cli_v_props", "junk")), -1},
      {"verbose props an int32", withClient(set(goodClient(), "ri.cli_v_props", Val::int32(0))), -1},
      {"unterminated string in ap props", withAp(set(goodAp(), "ri.ap_props", unterminated(false))), -1},
      {"unterminated string nested in usage props", withClient(set(goodClient(), "ri.cli_u_props", unterminated(true))),
       -1},
      {"unterminated string in cap client's verbose props",
       record(set(goodTop(), "ri.h_ccaps",
                  elements(RI_CLIENT_T, {record(set(goodClient(), "ri.cli_v_props", unterminated(false)))}))),
       -1},
      {"property list nested 101 deep", withDev(set(goodDev(), "ri.dev_props", nested(101))), -1},
  };
  for (const auto& c : cases) {
    // A non-null start value shows that a failing ri_unpack clears the handle itself. The ri_fini
    // below then gets null, which it accepts.
    ri_hdl_t* hdl = reinterpret_cast<ri_hdl_t*>(1);
    EXPECT_EQ(riUnpack(c.bytes, &hdl), c.result) << c.name;
    if (c.result == 0)
      EXPECT_NE(hdl, nullptr) << c.name;
    else
      EXPECT_EQ(hdl, nullptr) << c.name;
    ri_fini(hdl);
  }
}

TEST(RsrcInfoUnpack, EveryTruncationIsRejected) {
  ri_hdl_t* original = sampleTree();
  Bytes packed = riPack(original);
  ri_fini(original);
  // Stops one byte short of the full size, since the complete buffer is valid. Even a cut within
  // the final zero bytes must be refused.
  for (size_t len = 0; len < packed.size(); ++len) {
    ri_hdl_t* hdl = reinterpret_cast<ri_hdl_t*>(1);
    ASSERT_EQ(riUnpack(packed.substr(0, len), &hdl), -1) << "length " << len;
    ASSERT_EQ(hdl, nullptr);
  }
}

TEST(RsrcInfoUnpack, CorruptBytesAreDecodedOrRejectedNeverMisread) {
  // Sizes, counts, types and flags all live in these bytes; under
  // AddressSanitizer this sweep shows no over-read and no leak either way.
  ri_hdl_t* original = sampleTree();
  Bytes packed = riPack(original);
  ri_fini(original);
  for (size_t at = 0; at < packed.size(); ++at) {
    const char old = packed[at];
    // The values are all bits clear, all bits set, the largest positive signed byte and the old
    // byte with its lowest bit flipped. Only the last is sure to differ: a byte that is already
    // 0x00 stays the same for the first, so a result of 0 is legitimate.
    for (char value : {char(0x00), char(0xff), char(0x7f), char(old ^ 0x01)}) {
      Bytes bad = packed;
      bad[at] = value;
      ri_hdl_t* hdl = nullptr;
      int rc = riUnpack(bad, &hdl);
      ASSERT_TRUE(rc == 0 || rc == -1) << "byte " << at << " rc " << rc;
      // A handle must come back exactly when the result is 0; a partly built tree returned with -1
      // would fail here.
      ASSERT_EQ(rc == 0, hdl != nullptr);
      ri_fini(hdl);
    }
  }
}

}  // namespace
