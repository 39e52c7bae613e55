#ifndef RAPCM_LIST_OUTPUT_H
#define RAPCM_LIST_OUTPUT_H

// The list command's output: an aligned table or JSON.

#include <stdio.h>

#include <string>

#include <tavo/rapcm.h>

void rapcmPrintListTable(FILE* out, const rapcm_list_data* list, int n);

// {"domain": ..., "attachment_points": [{...}, ...]}, pretty-printed.
std::string rapcmListJson(unsigned domain, const rapcm_list_data* list, int n);

// Texts of the list record's state words.
const char* rapcmReceptacleText(int state);
const char* rapcmOccupantText(int state);
const char* rapcmConditionText(int cond);

#endif
