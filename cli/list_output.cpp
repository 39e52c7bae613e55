/*
 * Renders a list of boards as an aligned text table or as JSON. For the table, row turns each
 * board into one string per column, printListTable measures the widths over these rows and then
 * prints the chosen columns. listColumns turns a user's column names into the indices that
 * TableStyle carries. The JSON path reads the same records but has more fields, and asks the agent
 * for the sessions behind busy boards. The state texts are shared by both.
 */
#include "cli/list_output.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <vector>

#include <tavo/TavoPaths.h>

#include "cli/json.h"
#include "cli/sessions.h"
#include "cli/shown_text.h"

namespace tavo {

namespace {

// The agent's texts are fixed-size arrays; never read past one that lacks
// its NUL.
template <size_t N>
std::string field(const char (&text)[N]) {
  // Stops at the first NUL, or after N characters when the array is full.
  return std::string(text, strnlen(text, N));
}

// The position in this array is the column index everywhere: row must fill its cells in the same
// order, and the two constants below must follow when a column is moved.
const char* kHeadings[] = {"Ap_Id", "Domain", "Type", "Receptacle", "Occupant", "Condition", "Busy", "Info"};
constexpr size_t kColumns = sizeof kHeadings / sizeof kHeadings[0];
constexpr size_t kOwnerColumn = 1;
constexpr size_t kConditionColumn = 5;

// Agent texts go through shownText here, before the widths are measured, so that the padding
// counts the characters really printed.
std::array<std::string, kColumns> row(const OwnedBoard& b) {
  const rapcm_list_data& d = b.data;
  return {shownText(field(d.ap_log_id)), ownerLetter(b.domain),      shownText(field(d.ap_type)),
          receptacleText(d.ap_r_state),  occupantText(d.ap_o_state), conditionText(d.ap_cond),
          d.ap_busy ? "y" : "n",         shownText(field(d.ap_info))};
}

}  // namespace

const char* receptacleText(int state) {
  switch (state) {
    case RAPCM_STAT_EMPTY:
      return "empty";
    case RAPCM_STAT_DISCONNECTED:
      return "disconnected";
    case RAPCM_STAT_CONNECTED:
      return "connected";
    default:
      return "?";
  }
}

const char* occupantText(int state) {
  switch (state) {
    case RAPCM_STAT_UNCONFIGURED:
      return "unconfigured";
    case RAPCM_STAT_CONFIGURED:
      return "configured";
    default:
      return "?";
  }
}

const char* conditionText(int cond) {
  switch (cond) {
    case RAPCM_COND_UNKNOWN:
      return "unknown";
    case RAPCM_COND_OK:
      return "ok";
    case RAPCM_COND_FAILING:
      return "failing";
    default:
      return "?";
  }
}

void printListTable(FILE* out, const std::vector<OwnedBoard>& list, const TableStyle& style) {
  // An explicit choice is used as it stands, even if it names Domain while ownerColumn is off. Its
  // indices are not checked here and must be below kColumns, as those from listColumns are.
  std::vector<size_t> shown = style.columns;
  if (shown.empty())
    for (size_t c = 0; c < kColumns; ++c)
      if (c != kOwnerColumn || style.ownerColumn) shown.push_back(c);
  std::vector<std::array<std::string, kColumns>> rows;
  rows.reserve(list.size() + 1);
  std::array<std::string, kColumns> heading;
  for (size_t c = 0; c < kColumns; ++c) heading[c] = kHeadings[c];
  if (style.headers) rows.push_back(heading);
  for (const OwnedBoard& b : list) rows.push_back(row(b));
  // Widths cover all columns, shown or not, and include the headings only when these are printed.
  std::array<size_t, kColumns> width{};
  for (const auto& r : rows)
    for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], r[c].size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Row 0 is the heading when headers are on, and a board otherwise.
    const bool red = style.colour && (i > 0 || !style.headers) && r[kConditionColumn] == "failing";
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      size_t c = shown[k];
      // The colour codes are added to the line and not to the cell, so the padding below, taken
      // from the cell's size, stays right.
      line += red && c == kConditionColumn ? "\x1b[31m" + r[c] + "\x1b[0m" : r[c];
      // Pads to the column width plus two spaces: "ok" under the heading "Condition", with nothing
      // wider, gets 9 - 2 + 2 = 9 spaces. The last column gets none.
      if (k + 1 < shown.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    fprintf(out, "%s\n", line.c_str());
  }
}

// For "ap_id,condition" the first pass finds the comma at 5 and adds column 0, and the second
// starts at 6, finds no comma, adds column 5 and returns. Order and repeats are kept. On an error,
// columns holds the names accepted before it.
Status listColumns(const std::string& names, std::vector<size_t>& columns) {
  columns.clear();
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t c = 0;
    while (c < kColumns && strcasecmp(name.c_str(), kHeadings[c]) != 0) ++c;
    // An empty name matches no heading, so an empty list or a trailing comma is refused here too.
    if (c == kColumns) return Status::error(EINVAL, "unknown column '" + name + "': use " + listColumnNames());
    columns.push_back(c);
    if (comma == std::string::npos) return Status::OK();
    start = comma + 1;
  }
}

std::string listColumnNames() {
  std::string out;
  for (size_t c = 0; c < kColumns; ++c) {
    std::string name = kHeadings[c];
    for (char& ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
    out += (c ? ", " : "") + name;
  }
  return out;
}

// Works on its own copy of the head. An attachment_points key already there, as in the skeleton,
// is replaced and keeps its place in the document.
nlohmann::ordered_json listTableJson(nlohmann::ordered_json doc, const std::vector<OwnedBoard>& list) {
  nlohmann::ordered_json aps = nlohmann::ordered_json::array();
  // Asked only when a board is busy: the common list costs no second
  // round trip.
  std::vector<AgentHolder> holders;
  bool asked = false;
  for (const OwnedBoard& b : list) {
    const rapcm_list_data& d = b.data;
    if (d.ap_busy && !asked) {
      std::string why;
      // The result is not checked: the list is still printed when the holders cannot be had. asked
      // is set either way, so that further busy boards do not repeat the query.
      queryHolders(-1, holders, why);
      asked = true;
    }
    // Texts go in without shownText, as the JSON writer does its own escaping.
    aps.push_back({{"ap_id", field(d.ap_log_id)},
                   {"domain", b.domain},
                   {"domain_letter", ownerLetter(b.domain)},
                   {"phys_id", field(d.ap_phys_id)},
                   {"class", field(d.ap_class)},
                   {"type", field(d.ap_type)},
                   {"receptacle", receptacleText(d.ap_r_state)},
                   {"occupant", occupantText(d.ap_o_state)},
                   {"condition", conditionText(d.ap_cond)},
                   {"busy", d.ap_busy != 0},
                   {"status_time", d.ap_status_time},
                   {"info", field(d.ap_info)}});
    if (d.ap_busy) {
      // Stays an empty object when no holder names the board; if several do, the last one is
      // shown.
      nlohmann::ordered_json held = nlohmann::ordered_json::object();
      const std::string name = field(d.ap_log_id);
      for (const AgentHolder& h : holders)
        if (std::find(h.boards.begin(), h.boards.end(), name) != h.boards.end()) held = holderJson(h);
      aps.back()["held_by"] = held;
    }
  }
  doc["attachment_points"] = aps;
  return doc;
}

}  // namespace tavo
