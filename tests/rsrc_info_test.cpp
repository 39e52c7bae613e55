// The tree as its callers see it: walk order, the errno contract, list
// separation and freeing.

#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rsrc_info_fixture.h"

using namespace ri_fixture;

namespace {

// Gives each test a fresh sample tree and shortcuts to the records the tests use. The shortcuts
// are borrowed pointers into the tree, so tests must not free them: TearDown releases everything
// through hdl.
class RsrcInfoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    hdl = sampleTree();
    ap0 = hdl->aps;
    ap1 = ap0->next;
    cpu0 = ap0->cpus;
    mem0 = ap0->mems;
    mem1 = mem0->next;
    c0 = cpu0->clients;
    c1 = c0->next;
  }
  void TearDown() override { ri_fini(hdl); }

  ri_hdl_t* hdl = nullptr;
  ri_ap_t *ap0 = nullptr, *ap1 = nullptr;
  ri_dev_t *cpu0 = nullptr, *mem0 = nullptr, *mem1 = nullptr;
  ri_client_t *c0 = nullptr, *c1 = nullptr;
};

TEST_F(RsrcInfoTree, WalkVisitsEveryListInProducerOrder) { EXPECT_EQ(describe(hdl), kSampleText); }

TEST_F(RsrcInfoTree, NullContainerSetsEinvalEvenWithValidElement) {
  struct Case {
    const char* name;
    // The functions return different pointer types, so each lambda casts to void* to fit one
    // table.
    std::function<void*()> call;
  };
  const std::vector<Case> cases = {
      {"ri_ap_next", [&] { return (void*)ri_ap_next(nullptr, ap0); }},
      {"ri_cpu_next", [&] { return (void*)ri_cpu_next(nullptr, cpu0); }},
      {"ri_mem_next", [&] { return (void*)ri_mem_next(nullptr, mem0); }},
      {"ri_io_next", [&] { return (void*)ri_io_next(nullptr, nullptr); }},
      {"ri_client_next", [&] { return (void*)ri_client_next(nullptr, c0); }},
      {"ri_cpu_cap_client_next", [&] { return (void*)ri_cpu_cap_client_next(nullptr, hdl->cpu_cap_clients); }},
      {"ri_mem_cap_client_next", [&] { return (void*)ri_mem_cap_client_next(nullptr, nullptr); }},
      {"ri_ap_conf_props", [&] { return (void*)ri_ap_conf_props(nullptr); }},
      {"ri_dev_conf_props", [&] { return (void*)ri_dev_conf_props(nullptr); }},
      {"ri_client_usage_props", [&] { return (void*)ri_client_usage_props(nullptr); }},
      {"ri_client_verbose_props", [&] { return (void*)ri_client_verbose_props(nullptr); }},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because otherwise the EINVAL left by the previous call would satisfy
    // the check.
    errno = 0;
    EXPECT_EQ(c.call(), nullptr) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
}

TEST_F(RsrcInfoTree, ValidCallsLeaveErrnoAlone) {
  // The null results here are ends of lists and an absent verbose list:
  // only an unchanged errno tells them from errors.
  const int sentinel = 4242;
  errno = sentinel;
  EXPECT_EQ(ri_ap_next(hdl, ap1), nullptr);
  EXPECT_EQ(ri_cpu_next(ap1, ap1->cpus), nullptr);
  EXPECT_EQ(ri_mem_next(ap1, nullptr), nullptr);
  // A null element asks for the first entry, so null here means that mem0 has no clients, while c1
  // below is the end of a list.
  EXPECT_EQ(ri_client_next(mem0, nullptr), nullptr);
  EXPECT_EQ(ri_client_next(cpu0, c1), nullptr);
  EXPECT_EQ(ri_client_verbose_props(c1), nullptr);
  EXPECT_NE(ri_client_verbose_props(c0), nullptr);
  EXPECT_EQ(ri_mem_cap_client_next(hdl, hdl->mem_cap_clients), nullptr);
  EXPECT_EQ(errno, sentinel);

  // A zeroed handle has null list heads, which must read as empty lists and not as errors. errno
  // still holds the sentinel from above.
  ri_hdl_t* empty = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
  EXPECT_EQ(ri_ap_next(empty, nullptr), nullptr);
  EXPECT_EQ(ri_cpu_cap_client_next(empty, nullptr), nullptr);
  EXPECT_EQ(errno, sentinel);
  ri_fini(empty);
}

TEST_F(RsrcInfoTree, DeviceContinuesOnlyItsOwnList) {
  EXPECT_EQ(ri_cpu_next(ap0, cpu0), nullptr);  // not into mems
  EXPECT_EQ(ri_mem_next(ap0, mem0), mem1);
  EXPECT_EQ(ri_mem_next(ap0, mem1), nullptr);  // not into ios
  // The successor comes from the element, whichever iterator is asked.
  EXPECT_EQ(ri_cpu_next(ap0, mem0), mem1);
  EXPECT_EQ(ri_io_next(ap0, cpu0), nullptr);
}

// Comparing pointers, not contents, shows that no copy is made. Callers therefore borrow these
// lists and must not free them, since ri_fini does.
TEST_F(RsrcInfoTree, PropertyAccessorsHandOutTheTreesOwnLists) {
  EXPECT_EQ(ri_ap_conf_props(ap0), ap0->conf_props);
  EXPECT_EQ(ri_dev_conf_props(mem1), mem1->conf_props);
  EXPECT_EQ(ri_client_usage_props(c0), c0->usage_props);
  EXPECT_EQ(ri_client_verbose_props(c0), c0->verbose_props);
}

TEST(RsrcInfoFreeDeathTest, NullRecordAborts) {
  // The threadsafe style runs the binary again for each death check instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call runs in a child process, which must die with this text on its stderr. ri_fini, by
  // contrast, accepts null.
  EXPECT_DEATH(ri_dev_free(nullptr), "Assertion failed: dev != NULL");
  EXPECT_DEATH(ri_client_free(nullptr), "Assertion failed: client != NULL");
}

}  // namespace
