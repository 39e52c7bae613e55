#ifndef CLI_LIST_OUTPUT_H
#define CLI_LIST_OUTPUT_H

// The list command's output: an aligned table or JSON.

#include <stdio.h>

#include <string>

#include <tavo/rapcm.h>

void printListTable(FILE* out, const rapcm_list_data* list, int n);

// {"domain": ..., "attachment_points": [{...}, ...]}, pretty-printed.
std::string listTableJson(unsigned domain, const rapcm_list_data* list, int n);

// Texts of the list record's state words.
const char* receptacleText(int state);
const char* occupantText(int state);
const char* conditionText(int cond);

#endif
