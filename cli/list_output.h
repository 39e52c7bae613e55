#ifndef CLI_LIST_OUTPUT_H
#define CLI_LIST_OUTPUT_H

// The list command's output: an aligned table or JSON.

#include <stdio.h>

#include <string>

#include <vector>

#include "platform_view.h"

// With an owner column (Domain: its letter, or - for none) when the rows
// come from several domains.
void printListTable(FILE* out, const std::vector<OwnedBoard>& rows, bool ownerColumn);

// {"domain": ..., "domain_letter": ..., "attachment_points": [{...}, ...]}
// for one domain (domain < 0: the platform view, without the two keys);
// every record carries its owner too. Pretty-printed.
std::string listTableJson(int domain, const std::vector<OwnedBoard>& rows);

// Texts of the list record's state words.
const char* receptacleText(int state);
const char* occupantText(int state);
const char* conditionText(int cond);

#endif
