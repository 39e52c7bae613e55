// Freeing a tree, a detached record or nothing at all. These assert
// nothing themselves: they carry the label asan, and the AddressSanitizer
// build's leak check is the judge of what is left behind.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/rsrc_info_fixture.h"

using namespace ri_fixture;

namespace {

TEST(RsrcInfoFree, NullAndEmptyHandles) {
  ri_fini(nullptr);
  ri_fini(static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t))));
}

TEST(RsrcInfoFree, DetachedRecordsFreeEverythingBelowThem) {
  ri_dev_free(dev("d", {client("a", true), client("b", false)}));
  ri_client_free(client("alone", true));
  ri_client_t* bare = static_cast<ri_client_t*>(calloc(1, sizeof(ri_client_t)));
  ri_client_free(bare);
}

}  // namespace
