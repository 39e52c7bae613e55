#include "plugin/platform/TavoNvSafe.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libnvpair.h>

namespace {

// libnvpair runs strlen over decoded strings without bounding it by the
// pair. Zeroed slack behind every block stops that scan inside our memory;
// the decoder then sees the missing NUL and rejects the buffer. Only the
// slack is cleared: the decoder fills the block itself, and clearing all of
// it made unpacking a large tree half again as slow.
void* slackAlloc(nv_alloc_t*, size_t size) {
  size_t slack = size / 8 + 16;
  if (size > SIZE_MAX - slack) return nullptr;
  char* block = static_cast<char*>(malloc(size + slack));
  if (block != nullptr) memset(block + size, 0, slack);
  return block;
}

void slackFree(nv_alloc_t*, void* block, size_t) { free(block); }

const nv_alloc_ops_t kSlackOps = {nullptr, nullptr, slackAlloc, slackFree, nullptr};

// Lists unpacked through it keep a pointer to it until nvlist_free, so it
// lives for the whole process (trivially destructible, never torn down).
nv_alloc_t* slackAllocator() {
  static nv_alloc_t alloc = [] {
    nv_alloc_t a{};
    nv_alloc_init(&a, &kSlackOps);
    return a;
  }();
  return &alloc;
}

}  // namespace

int tavoNvUnpack(const char* buf, size_t size, nvlist_t** out) {
  if (buf == nullptr || out == nullptr) return EINVAL;
  // The decoder only reads its input; the cast is for its old signature.
  return nvlist_xunpack(const_cast<char*>(buf), size, out, slackAllocator());
}
