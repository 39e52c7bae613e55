// Allocation failures on a callback server's thread: whichever allocation
// of the server thread fails, the session ends with a status (a failed
// rendezvous as TAVO_SERVER_LISTEN_FAILED) and the host program goes on;
// nothing reaches std::terminate. Each case fails the k-th allocation made
// on a thread other than the test's, for every k until a session completes.

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "tests/callback_fixture.h"
#include "tests/support/ReplacedNew.h"

// ---- Allocations of threads other than the test's, one failing on request.

namespace {

pthread_t gTestThread;
std::atomic<long> gAllocationsLeft{-1};  // before one fails on another thread; -1: none fails
std::atomic<bool> gFailed{false};

}  // namespace

void* testAllocate(std::size_t n) {
  if (!pthread_equal(pthread_self(), gTestThread) && gAllocationsLeft.load() >= 0 &&
      gAllocationsLeft.fetch_sub(1) == 0) {
    gFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

constexpr uint32_t kReq = 0x7e57, kReply = 0x7e58;
constexpr long kMaxAllocations = 2000;

// No hooks of the test's own on the server thread: only the library's
// allocations fail there.
class CallbackAllocation : public ::testing::Test {
 protected:
  RuntimeRoot root;
};

TEST_F(CallbackAllocation, FailureOnTheServerThreadEndsTheSessionAndNotTheProgram) {
  gTestThread = pthread_self();
  Recorder rec;
  rapcm_confirm confirm = {&Recorder::confirm, &rec};
  rapcm_msg message = {&Recorder::message, &rec};
  const std::string path = RuntimeRoot::sessionPath(3, 2);
  bool listenFailed = false, sessionCut = false;
  for (long k = 0;; ++k) {
    ASSERT_LT(k, kMaxAllocations);
    SCOPED_TRACE(k);
    gFailed = false;
    gAllocationsLeft = k;
    int rc = -1, answer = 0;
    try {
      RapcmCallback server(3, 2, kReq, kReply, &confirm, &message);
      try {
        RapcmCallbackProxy proxy(3, 2, kReq, kReply);
        rec.answer = 4;
        confirm_callback_params_t cp = {&confirm, const_cast<char*>("Configure SB4?"), 0};
        rc = proxy.callConfirm(&cp);
        answer = cp.response;
      } catch (const RapcmCallbackProxyException&) {
        // The server ended before it took the connection.
      }
    } catch (const RapcmCallbackException& e) {
      EXPECT_EQ(e.msgId, TAVO_SERVER_LISTEN_FAILED);
      listenFailed = true;
    }
    gAllocationsLeft = -1;
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the session's name outlived it";
    if (!gFailed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(answer, 4);
      break;
    }
    if (rc != 0) sessionCut = true;
  }
  EXPECT_TRUE(listenFailed);
  EXPECT_TRUE(sessionCut);
}

}  // namespace
