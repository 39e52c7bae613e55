#ifndef CLI_JSON_H
#define CLI_JSON_H

// nlohmann-json, safe to include with libspl on the include path (it comes
// with libquri's libnvpair): libspl's <sys/types.h> defines a `fallthrough`
// macro that breaks the library's attribute checks. Its header guards keep
// it from coming back once undefined.
#include <sys/types.h>
#undef fallthrough
#include <nlohmann/json.hpp>

#endif
