// ri_unpack on arbitrary bytes. A tree that unpacks must pack again, and
// its packed form must be stable: unpacking and packing it once more gives
// the same bytes.

#include <stdlib.h>
#include <string.h>

#include <tavo/rsrc_info.h>
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxBytes = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBytes) return 0;
  // A private copy: ri_unpack may read only what it was given.
  char* buf = static_cast<char*>(malloc(size ? size : 1));
  memcpy(buf, data, size);
  ri_hdl_t* hdl = reinterpret_cast<ri_hdl_t*>(buf);  // must be cleared
  int rc = ri_unpack(buf, size, &hdl);
  FUZZ_CHECK(rc == 0 || rc == -1);
  FUZZ_CHECK(rc == 0 || hdl == nullptr);
  if (rc == 0) {
    char* packed = nullptr;
    size_t packedSize = 0;
    FUZZ_CHECK(ri_pack(hdl, &packed, &packedSize) == 0);
    ri_hdl_t* again = nullptr;
    FUZZ_CHECK(ri_unpack(packed, packedSize, &again) == 0);
    char* repacked = nullptr;
    size_t repackedSize = 0;
    FUZZ_CHECK(ri_pack(again, &repacked, &repackedSize) == 0);
    FUZZ_CHECK(repackedSize == packedSize && memcmp(repacked, packed, packedSize) == 0);
    free(repacked);
    free(packed);
    ri_fini(again);
  }
  ri_fini(hdl);
  free(buf);
  return 0;
}
