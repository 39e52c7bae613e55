// libspl shadows <sys/poll.h> and <assert.h>: libc first, and no assert here.
#include <stdio.h>

#include <libnvpair.h>

#include "cli/nv_json.h"

namespace tavo {

namespace {

using Json = nlohmann::ordered_json;

// Nesting that a sane producer never reaches; stops a hostile snapshot from
// exhausting the stack.
constexpr int kMaxDepth = 32;

// Declared ahead because pairJson and listJson call each other. depth is the number of lists
// around this one: 0 for the outermost, one more for a nested list or an element of a list array.
Json listJson(nvlist_t* nvl, int depth);

// The getter lends a pointer into the pair's own storage, so values is not freed here; the
// elements are copied into the JSON. A getter that fails yields [], which a reader cannot tell
// from an empty array.
template <typename T>
Json arrayJson(nvpair_t* nvp, int (*get)(nvpair_t*, T**, uint_t*)) {
  T* values = nullptr;
  uint_t n = 0;
  Json out = Json::array();
  if (get(nvp, &values, &n) != 0) return out;
  for (uint_t i = 0; i < n; ++i) out.push_back(values[i]);
  return out;
}

// T is spelled out at the call because it must be the type the getter writes through its pointer.
// A failed getter gives JSON null, so the name still appears in the output.
template <typename T>
Json scalarJson(nvpair_t* nvp, int (*get)(nvpair_t*, T*)) {
  T value{};
  if (get(nvp, &value) != 0) return nullptr;
  return value;
}

// The getter has to match the pair's type, since libnvpair refuses to read a pair as another type;
// a new case needs both its tag and its getter.
Json pairJson(nvpair_t* nvp, int depth) {
  switch (nvpair_type(nvp)) {
    case DATA_TYPE_BOOLEAN:  // present means true; it carries no value
      return true;
    case DATA_TYPE_BOOLEAN_VALUE: {
      boolean_t b = B_FALSE;
      nvpair_value_boolean_value(nvp, &b);
      return b == B_TRUE;
    }
    case DATA_TYPE_BYTE:
      return scalarJson<uchar_t>(nvp, nvpair_value_byte);
    case DATA_TYPE_INT8:
      return scalarJson<int8_t>(nvp, nvpair_value_int8);
    case DATA_TYPE_UINT8:
      return scalarJson<uint8_t>(nvp, nvpair_value_uint8);
    case DATA_TYPE_INT16:
      return scalarJson<int16_t>(nvp, nvpair_value_int16);
    case DATA_TYPE_UINT16:
      return scalarJson<uint16_t>(nvp, nvpair_value_uint16);
    case DATA_TYPE_INT32:
      return scalarJson<int32_t>(nvp, nvpair_value_int32);
    case DATA_TYPE_UINT32:
      return scalarJson<uint32_t>(nvp, nvpair_value_uint32);
    case DATA_TYPE_INT64:
      return scalarJson<int64_t>(nvp, nvpair_value_int64);
    case DATA_TYPE_UINT64:
      return scalarJson<uint64_t>(nvp, nvpair_value_uint64);
    case DATA_TYPE_HRTIME:
      return scalarJson<hrtime_t>(nvp, nvpair_value_hrtime);
    case DATA_TYPE_DOUBLE:
      return scalarJson<double>(nvp, nvpair_value_double);
    case DATA_TYPE_STRING: {
      char* s = nullptr;
      if (nvpair_value_string(nvp, &s) != 0 || s == nullptr) return nullptr;
      // Copied into a std::string, so the JSON does not depend on the list staying allocated.
      return std::string(s);
    }
    // Not done through arrayJson: comparing with B_TRUE stores true and false, where the raw
    // boolean_t values would not be JSON booleans.
    case DATA_TYPE_BOOLEAN_ARRAY: {
      boolean_t* values = nullptr;
      uint_t n = 0;
      Json out = Json::array();
      if (nvpair_value_boolean_array(nvp, &values, &n) == 0)
        for (uint_t i = 0; i < n; ++i) out.push_back(values[i] == B_TRUE);
      return out;
    }
    case DATA_TYPE_BYTE_ARRAY:
      return arrayJson<uchar_t>(nvp, nvpair_value_byte_array);
    case DATA_TYPE_INT8_ARRAY:
      return arrayJson<int8_t>(nvp, nvpair_value_int8_array);
    case DATA_TYPE_UINT8_ARRAY:
      return arrayJson<uint8_t>(nvp, nvpair_value_uint8_array);
    case DATA_TYPE_INT16_ARRAY:
      return arrayJson<int16_t>(nvp, nvpair_value_int16_array);
    case DATA_TYPE_UINT16_ARRAY:
      return arrayJson<uint16_t>(nvp, nvpair_value_uint16_array);
    case DATA_TYPE_INT32_ARRAY:
      return arrayJson<int32_t>(nvp, nvpair_value_int32_array);
    case DATA_TYPE_UINT32_ARRAY:
      return arrayJson<uint32_t>(nvp, nvpair_value_uint32_array);
    case DATA_TYPE_INT64_ARRAY:
      return arrayJson<int64_t>(nvp, nvpair_value_int64_array);
    case DATA_TYPE_UINT64_ARRAY:
      return arrayJson<uint64_t>(nvp, nvpair_value_uint64_array);
    // A null entry becomes JSON null instead of being dropped, so the other strings keep their
    // index.
    case DATA_TYPE_STRING_ARRAY: {
      char** values = nullptr;
      uint_t n = 0;
      Json out = Json::array();
      if (nvpair_value_string_array(nvp, &values, &n) == 0)
        for (uint_t i = 0; i < n; ++i) out.push_back(values[i] ? Json(std::string(values[i])) : Json(nullptr));
      return out;
    }
    case DATA_TYPE_NVLIST: {
      nvlist_t* inner = nullptr;
      if (nvpair_value_nvlist(nvp, &inner) != 0) return nullptr;
      return listJson(inner, depth + 1);
    }
    case DATA_TYPE_NVLIST_ARRAY: {
      nvlist_t** values = nullptr;
      uint_t n = 0;
      Json out = Json::array();
      if (nvpair_value_nvlist_array(nvp, &values, &n) == 0)
        for (uint_t i = 0; i < n; ++i) out.push_back(listJson(values[i], depth + 1));
      return out;
    }
    // A type without a case shows as text with its number, so the pair is not lost from the
    // output.
    default:
      return "<type " + std::to_string(int(nvpair_type(nvp))) + ">";
  }
}

// Each pair is stored under its name. Should a name occur twice, the later value replaces the
// earlier one and keeps the first one's place.
Json listJson(nvlist_t* nvl, int depth) {
  if (nvl == nullptr) return Json::object();
  Json out = Json::object();
  // Lists at depth 0 to 32 are expanded; one at 33 becomes this string instead of an object, and
  // the recursion ends there. A null list has already returned {} at any depth.
  if (depth > kMaxDepth) return "<nested too deep>";
  for (nvpair_t* nvp = nvlist_next_nvpair(nvl, nullptr); nvp != nullptr; nvp = nvlist_next_nvpair(nvl, nvp))
    out[nvpair_name(nvp)] = pairJson(nvp, depth);
  return out;
}

}  // namespace

nlohmann::ordered_json nvlistJson(nvlist_t* nvl) { return listJson(nvl, 0); }

}  // namespace tavo
