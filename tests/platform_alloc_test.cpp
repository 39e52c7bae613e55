// Allocation failures inside the platform layer: a logging site that throws
// std::bad_alloc leaves logging usable for every other thread, and agent
// messages fail instead of throwing. Each case fails the k-th allocation of
// the test thread, for every k until the operation completes.

#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoLog.h>
#include "plugin/platform/AgentProtocol.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplacedNew.h"

// ---- The test thread's allocations, with one failing on request.

namespace {

thread_local long gAllocationsLeft = -1;  // allocations before one fails; -1: none fails

}  // namespace

void* testAllocate(std::size_t n) {
  if (gAllocationsLeft == 0) {
    gAllocationsLeft = -1;
    throw std::bad_alloc();
  }
  if (gAllocationsLeft > 0) --gAllocationsLeft;
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

constexpr long kMaxAllocations = 1000;

// Whether a log from another thread completes within a generous bound. When
// it does not, the site left the mutex locked on this thread: unlock it so
// that the other thread and the test can end.
bool otherThreadLogs() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread other([done] {
    TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "from another thread");
    done->set_value();
  });
  bool completed = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!completed) pthread_mutex_unlock(&msgPartsMutex);
  other.join();
  return completed;
}

struct SiteCase {
  const char* name;
  std::function<void()> site;
};

TEST(AllocationFailure, LoggingSiteThatThrowsLeavesLoggingToOthers) {
  const std::string where = "a site text too long for a short string";
  const std::vector<SiteCase> cases = {
      {"TAVO_LOG_FAILURE", [&] { TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy: " + where, 42); }},
      {"tavoLogSite and logMsg",
       [&] {
         tavoLogSite(__FILE__, __LINE__, TAVO_CLASS_FAILURE);
         logMsg(MEM_ALLOC_FAILED, where, 42);
       }},
  };
  LogCapture cap;  // its hook allocates too, under the mutex
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (long k = 0;; ++k) {
      ASSERT_LT(k, kMaxAllocations);
      bool threw = false;
      gAllocationsLeft = k;
      try {
        c.site();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      gAllocationsLeft = -1;
      ASSERT_TRUE(otherThreadLogs()) << "after failing allocation " << k;
      if (!threw) break;
    }
  }
  EXPECT_TRUE(cap.contains("memory allocation failed: RapcmRequestProxy: " + where));
}

TEST(AllocationFailure, AgentMessageFailsInsteadOfThrowing) {
  char sb1[] = "SB1", io2[] = "IO2";
  char* ids[] = {sb1, nullptr, io2};
  const std::string bytes(300, 'b');
  for (long k = 0;; ++k) {
    ASSERT_LT(k, kMaxAllocations);
    bool complete = false;
    size_t namesBack = 0, bytesBack = 0;
    gAllocationsLeft = k;
    try {
      AgentMessage m;
      m.putApIds(3, ids);
      m.putText(AGENT_KEY_OPTIONS, "a text too long for a short string");
      m.putBytes(AGENT_KEY_PACKED, bytes.data(), bytes.size());
      std::vector<char> packed;
      AgentMessage back;
      AgentApIds gotIds;
      AgentText gotText;
      std::vector<char> gotBytes;
      complete = m.pack(packed) && back.unpack(packed.data(), packed.size()) && back.getApIds(gotIds) &&
                 back.getText(AGENT_KEY_OPTIONS, gotText) && back.getBytes(AGENT_KEY_PACKED, gotBytes);
      namesBack = gotIds.names.size();
      bytesBack = gotBytes.size();
    } catch (const std::bad_alloc&) {
      gAllocationsLeft = -1;
      ADD_FAILURE() << "threw at allocation " << k;
    }
    gAllocationsLeft = -1;
    if (complete) {
      EXPECT_EQ(namesBack, 3u);
      EXPECT_EQ(bytesBack, bytes.size());
    }
    if (complete) break;
  }
}

}  // namespace
