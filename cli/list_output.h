#ifndef CLI_LIST_OUTPUT_H
#define CLI_LIST_OUTPUT_H

// The list command's output: an aligned table or JSON.

#include <stdio.h>

#include <string>

#include <vector>

#include "json.h"
#include "platform_view.h"

// With an owner column (Domain: its letter, or - for none) when the rows
// come from several domains.
void printListTable(FILE* out, const std::vector<OwnedBoard>& rows, bool ownerColumn);

// head with "attachment_points": [{"ap_id", "domain", "domain_letter",
// "phys_id", "class", "type", "receptacle", "occupant", "condition",
// "busy", "status_time", "info"}, ...].
nlohmann::ordered_json listTableJson(nlohmann::ordered_json head, const std::vector<OwnedBoard>& rows);

// Texts of the list record's state words.
const char* receptacleText(int state);
const char* occupantText(int state);
const char* conditionText(int cond);

#endif
