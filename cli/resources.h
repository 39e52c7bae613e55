#ifndef CLI_RESOURCES_H
#define CLI_RESOURCES_H

// The resources command's output: the ri_* tree as an indented text tree
// or as JSON.

#include <stdio.h>

#include "json.h"

#include <tavo/rsrc_info.h>

// {"flags", "attachment_points": [{"props", "cpus", "mems", "ios"}],
//  "cpu_capacity_clients", "mem_capacity_clients"}; a device is
// {"props", "clients"}, a client {"usage", "verbose"} (verbose null when
// absent). Walks the tree only through the ri_* iterators and accessors.
nlohmann::ordered_json resourcesJson(ri_hdl_t* hdl);

void printResourcesTree(FILE* out, const nlohmann::ordered_json& doc);

#endif
