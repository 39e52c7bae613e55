#include "sim/SimPlatform.h"

#include <ctype.h>
#include <string.h>

namespace tavo {

namespace {

// In these three tables the position of a text is the numeric value of its enumerator. Reordering
// either side alone would change the meaning of both printed and parsed states.
const char* const kReceptacle[] = {"empty", "disconnected", "connected"};
const char* const kOccupant[] = {"unconfigured", "configured"};
const char* const kCondition[] = {"unknown", "ok", "failing"};

// Exact, case-sensitive match; the array length is deduced, so a longer table needs no change
// here. "failing" is found at position 2 of kCondition and becomes the enumerator of value 2. When
// nothing matches, out keeps its old value.
template <typename E, size_t N>
bool parseEnum(const char* const (&texts)[N], const std::string& text, E& out) {
  for (size_t i = 0; i < N; ++i) {
    if (text == texts[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// The table rows are initialised by position, so the order of these fields matters.
struct DefaultBoard {
  const char* name;
  int domain;
  SimReceptacle r;
  SimOccupant o;
  SimCondition c;
};

constexpr auto kConn = SimReceptacle::Connected;
constexpr auto kDisc = SimReceptacle::Disconnected;
constexpr auto kConf = SimOccupant::Configured;
constexpr auto kUnconf = SimOccupant::Unconfigured;
constexpr auto kOk = SimCondition::Ok;

// Boards not listed are unassigned: SB9-SB11 and IO6-IO9 present and
// disconnected, the other receptacles empty. Domain D holds a board in every
// state, including an empty receptacle (SB6) and a failing board (SB7).
const DefaultBoard kDefaults[] = {
    {"SB0", 0, kConn, kConf, kOk},
    {"IO0", 0, kConn, kConf, kOk},
    {"SB1", 1, kConn, kConf, kOk},
    {"IO1", 1, kConn, kConf, kOk},
    {"SB2", 2, kConn, kConf, kOk},
    {"IO2", 2, kConn, kUnconf, kOk},
    {"SB3", 3, kConn, kConf, kOk},
    {"SB4", 3, kConn, kUnconf, kOk},
    {"SB5", 3, kDisc, kUnconf, kOk},
    {"SB6", 3, SimReceptacle::Empty, kUnconf, SimCondition::Unknown},
    {"SB7", 3, kConn, kUnconf, SimCondition::Failing},
    {"IO3", 3, kConn, kConf, kOk},
    {"IO4", 3, kDisc, kUnconf, kOk},
    {"SB8", 5, kConn, kConf, kOk},
    {"IO5", 5, kConn, kConf, kOk},
    {"SB9", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"SB10", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"SB11", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"IO6", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"IO7", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"IO8", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
    {"IO9", SIM_NO_DOMAIN, kDisc, kUnconf, kOk},
};

// An attachment-point name split for the natural order.
struct NameParts {
  int rank;            // 0 SB, 1 IO, 2 anything else
  std::string prefix;  // leading letters
  std::string digits;  // the number after them, without leading zeros
  bool hasNumber;
  std::string rest;
};

// Splits into letters, digits and the remainder. "SB007x" gives prefix "SB", digits "7" and rest
// "x"; a name without digits gets an empty number.
NameParts split(const char* s) {
  NameParts p;
  size_t i = 0;
  while (s[i] && isalpha(static_cast<unsigned char>(s[i]))) ++i;
  p.prefix.assign(s, i);
  size_t start = i;
  while (s[i] && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  p.hasNumber = i > start;
  // Skips leading zeros but stops before the last digit, so "0" and "00" both keep one "0".
  size_t first = start;
  while (first + 1 < i && s[first] == '0') ++first;
  p.digits.assign(s + first, i - first);
  p.rest = s + i;
  p.rank = p.prefix == "SB" ? 0 : p.prefix == "IO" ? 1 : 2;
  return p;
}

// Reduces a difference or a compare result, which may have any size, to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

std::string SimBoard::name() const { return (kind == SimKind::CpuMem ? "SB" : "IO") + std::to_string(slot); }

SimBoard* SimState::find(const std::string& name) {
  int i = simBoardIndex(name.c_str());
  return i < 0 ? nullptr : &boards[i];
}

const SimBoard* SimState::find(const std::string& name) const { return const_cast<SimState*>(this)->find(name); }

// First gives every board its kind, slot and the same status time, then overlays the table rows.
SimState SimState::defaults(int64_t now) {
  SimState s;
  for (int i = 0; i < SIM_BOARDS; ++i) {
    SimBoard& b = s.boards[i];
    b.kind = i < SIM_SLOTS ? SimKind::CpuMem : SimKind::Io;
    b.slot = i % SIM_SLOTS;
    b.statusTime = now;
  }
  for (const DefaultBoard& d : kDefaults) {
    // The result is used unchecked, so each name in the table must be one that simBoardIndex
    // accepts.
    SimBoard* b = s.find(d.name);
    b->domain = d.domain;
    b->receptacle = d.r;
    b->occupant = d.o;
    b->condition = d.c;
  }
  return s;
}

// Returns the index, or -1 for null or anything but the exact spelling. With 18 slots of each
// kind, "IO12" is 18 + 12 = 30, and "SB18" is refused.
int simBoardIndex(const char* name) {
  if (name == nullptr) return -1;
  int base;
  if (strncmp(name, "SB", 2) == 0) {
    base = 0;
  } else if (strncmp(name, "IO", 2) == 0) {
    base = SIM_SLOTS;
  } else {
    return -1;
  }
  const char* d = name + 2;
  size_t n = strlen(d);
  // Refusing a leading zero gives each board a single valid name: "SB7" is one, "SB07" is not. Two
  // digits at most also keep the number below 100.
  if (n == 0 || n > 2 || (n == 2 && d[0] == '0')) return -1;
  int slot = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(d[i]))) return -1;
    slot = slot * 10 + (d[i] - '0');
  }
  return slot < SIM_SLOTS ? base + slot : -1;
}

std::string simBoardName(int index) { return (index < SIM_SLOTS ? "SB" : "IO") + std::to_string(index % SIM_SLOTS); }

const char* simReceptacleText(SimReceptacle r) { return kReceptacle[static_cast<int>(r)]; }
const char* simOccupantText(SimOccupant o) { return kOccupant[static_cast<int>(o)]; }
const char* simConditionText(SimCondition c) { return kCondition[static_cast<int>(c)]; }
bool simParseReceptacle(const std::string& text, SimReceptacle& r) { return parseEnum(kReceptacle, text, r); }
bool simParseOccupant(const std::string& text, SimOccupant& o) { return parseEnum(kOccupant, text, o); }
bool simParseCondition(const std::string& text, SimCondition& c) { return parseEnum(kCondition, text, c); }

// Compares step by step: kind, letters, presence of a number, its value, then the remainder. A
// null comes before any name, and two nulls are equal.
int simApIdCompare(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  NameParts pa = split(a);
  NameParts pb = split(b);
  if (pa.rank != pb.rank) return sign(pa.rank - pb.rank);
  if (int c = pa.prefix.compare(pb.prefix)) return sign(c);
  // With the same letters, the name without a number comes first.
  if (pa.hasNumber != pb.hasNumber) return pa.hasNumber ? 1 : -1;
  // Compared as digit strings: any length of number, no overflow.
  if (pa.digits.size() != pb.digits.size()) return pa.digits.size() < pb.digits.size() ? -1 : 1;
  if (int c = pa.digits.compare(pb.digits)) return sign(c);
  if (int c = pa.rest.compare(pb.rest)) return sign(c);
  // Separates names that differ only in leading zeros: "SB01" comes before "SB1". The result is 0
  // only for identical strings or two nulls.
  return sign(strcmp(a, b));
}

}  // namespace tavo
