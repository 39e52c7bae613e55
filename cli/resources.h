#ifndef CLI_RESOURCES_H
#define CLI_RESOURCES_H

// The resources command's output: the ri_* tree as an indented text tree
// or as JSON.

#include <stdio.h>

#include "cli/json.h"

#include <tavo/rsrc_info.h>

namespace tavo {

// {"flags", "attachment_points": [{"props", "cpus", "mems", "ios"}],
//  "cpu_capacity_clients", "mem_capacity_clients"}; a device is
// {"props", "clients"}, a client {"usage", "verbose"} (verbose empty when
// absent). Walks the tree only through the ri_* iterators and accessors.
nlohmann::ordered_json resourcesJson(ri_hdl_t* hdl);

// The --json document: head with the tree's keys, every key with a dot
// written with an underscore, and each attachment point's own properties
// under the keys list uses (type, class, receptacle, occupant, domain as
// the number with domain_letter).
nlohmann::ordered_json resourcesDocument(nlohmann::ordered_json head, const nlohmann::ordered_json& tree);

void printResourcesTree(FILE* out, const nlohmann::ordered_json& doc);

}  // namespace tavo

#endif
