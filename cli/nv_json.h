#ifndef CLI_NV_JSON_H
#define CLI_NV_JSON_H

// A libnvpair property list as an ordered JSON object (pairs in list
// order), so the text and JSON outputs render one structure.

#include "cli/json.h"

typedef struct nvlist nvlist_t;

namespace tavo {

// An empty object for a null list. Values of every libnvpair type become JSON
// values; nested lists become objects.
nlohmann::ordered_json nvlistJson(nvlist_t* nvl);

}  // namespace tavo

#endif
