#ifndef CLI_LIST_OUTPUT_H
#define CLI_LIST_OUTPUT_H

// The list command's output: an aligned table or JSON.

#include <stdio.h>

#include <string>

#include <vector>

#include "base/Status.h"
#include "cli/json.h"
#include "cli/platform_view.h"

namespace tavo {

struct TableStyle {
  bool ownerColumn = false;  // Domain (its letter, or - for none) by default
  bool headers = true;
  std::vector<size_t> columns;  // chosen columns in order; empty: the default ones
  bool colour = false;          // a failing condition in red
};

void printListTable(FILE* out, const std::vector<OwnedBoard>& rows, const TableStyle& style);

// The column indices for "ap_id,condition" (names as headed, any case);
// EINVAL for an unknown name.
Status listColumns(const std::string& names, std::vector<size_t>& columns);
// "ap_id, domain, ...", for the usage text.
std::string listColumnNames();

// head with "attachment_points": [{"ap_id", "domain", "domain_letter",
// "phys_id", "class", "type", "receptacle", "occupant", "condition",
// "busy", "status_time", "info"}, ...]; a busy board also has "held_by",
// the session working on it as the agent tells it ({} when it tells
// none).
nlohmann::ordered_json listTableJson(nlohmann::ordered_json head, const std::vector<OwnedBoard>& rows);

// Texts of the list record's state words.
const char* receptacleText(int state);
const char* occupantText(int state);
const char* conditionText(int cond);

}  // namespace tavo

#endif
