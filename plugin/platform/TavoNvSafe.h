#ifndef TAVO_NV_SAFE_H
#define TAVO_NV_SAFE_H

// Unpacking of name-value lists that arrive from another process.
//
// Debian's libnvpair reads past its own heap blocks when a packed string has
// no NUL inside its pair. Every unpack of untrusted bytes goes through here
// so that such input is rejected without touching memory we do not own.

#include <stddef.h>

#include <tavo/tavo_export.h>

typedef struct nvlist nvlist_t;

// Decodes size bytes at buf (only read) into a new list stored in *out.
// Returns 0, or an errno value (EINVAL for null arguments, libnvpair's code
// otherwise) with *out left untouched. Nothing is logged: the caller knows
// what the bytes were. The list is freed with nvlist_free as usual.
TAVO_EXPORT int tavoNvUnpack(const char* buf, size_t size, nvlist_t** out);

#endif
