/*
 * Checks what a log site records, how logMsg formats it, and that sites on several threads don't
 * mix. A site fills the shared msgParts under msgPartsMutex, and logMsg completes the record and
 * releases the mutex, so tavoLogSite has to be followed by logMsg on the same thread. The tests
 * that log create a LogCapture first and then compare the records it collected.
 */
#include <pthread.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoLog.h>
#include "tests/support/LogCapture.h"

TEST(Log, SiteRecordsClassLineModuleAndReleasesMutex) {
  LogCapture cap;
  // Must stay directly above the log call, whose line number it predicts.
  int line = __LINE__ + 1;
  TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "checkAck: incorrect msg header");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, TAVO_PARAM_INVALID);
  EXPECT_EQ(recs[0].msgClass, 4);
  EXPECT_EQ(recs[0].line, line);
  // The folder and the extension of __FILE__ are gone from the recorded name.
  EXPECT_EQ(recs[0].file, "platform_log_test");
  EXPECT_EQ(recs[0].text, "invalid parameter: checkAck: incorrect msg header");
  EXPECT_EQ(msgAction, 0);
  // logMsg released the mutex: taking it again must succeed at once.
  ASSERT_EQ(pthread_mutex_trylock(&msgPartsMutex), 0);
  // The successful trylock made this test the owner; without the unlock the next log site would
  // block.
  pthread_mutex_unlock(&msgPartsMutex);
}

TEST(Log, LongSourceNameIsCutAt127) {
  LogCapture cap;
  std::string name(200, 'x');
  tavoLogSite(name.c_str(), 7, 0);
  logMsg(0, "trace %s", "line");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].file, std::string(127, 'x'));
  // 127 characters and the terminator fill indexes 0 to 127.
  EXPECT_EQ(msgParts.fileName[127], '\0');
  EXPECT_EQ(recs[0].text, "trace line");
  EXPECT_EQ(recs[0].msgClass, 0);
}

TEST(Log, ArgumentsAreFormattedByTheirOwnType) {
  LogCapture cap;
  // The same identifier with a different argument list at another site must
  // not read arguments that were never passed.
  TAVO_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "random_req", 7u, 9u);
  // One argument for a text that names three: the missing two come out empty, which leaves the
  // double space after "expected" below.
  TAVO_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "checkConfirmReply: incorrect msg header");
  // Identifier 0 brings no catalogue text, so the first argument serves as the format.
  TAVO_LOG_FAILURE(0, "status= %d", -5);
  TAVO_LOG_FAILURE(TAVO_SET_EVENT_TEXT_FAILED, 'D', std::string("3:SB0"), 4, "extra");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].text, "callback message header invalid: random_req expected 7 received 9");
  EXPECT_EQ(recs[1].text,
            "callback message header invalid: checkConfirmReply: incorrect msg header expected  received ");
  EXPECT_EQ(recs[2].text, "status= -5");
  EXPECT_EQ(recs[3].text, "setting the event text failed: domain D text 3:SB0 result 4 extra");
}

TEST(Log, IdentifiersAreDistinctAndClearOfOtherStatuses) {
  // Starts with the other statuses, so an identifier equal to one of them fails the insert just as
  // a duplicate does.
  std::set<int> seen{0, 1, 12, -1, -2};
  for (int id : {PTHREAD_MUTEX_INIT_FAILED,
                 PTHREAD_COND_INIT_FAILED,
                 PTHREAD_ATTR_INIT_FAILED,
                 PTHREAD_CREATE_FAILED,
                 PTHREAD_MUTEX_LOCK_FAILED,
                 PTHREAD_MUTEX_UNLOCK_FAILED,
                 PTHREAD_JOIN_FAILED,
                 PTHREAD_COND_DESTROY_FAILED,
                 TAVO_PTHREAD_CANCEL_ENABLE_FAILED,
                 UNRECOGNIZED_METHOD_ID,
                 TAVO_SERVER_LISTEN_FAILED,
                 TAVO_SERVER_ACCEPT_FAILED,
                 PTHREAD_MUTEX_DESTROY_FAILED,
                 TAVO_MSG_SEND_FAILED,
                 TAVO_MSG_RCV_FAILED,
                 TAVO_MSG_HEADER_INVALID,
                 TAVO_PARAM_INVALID,
                 TAVO_CALLBACK_NO_CONNECTION,
                 TAVO_SET_EVENT_TEXT_FAILED,
                 TAVO_SEND_EVENT_TO_HKB_FAILED,
                 MEM_ALLOC_FAILED}) {
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_NE(tavoMsgText(id), nullptr) << id;
  }
}

TEST(Log, ConcurrentSitesAreSerialised) {
  LogCapture cap;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Line and text get the same number, unique across threads: thread 2 at i = 5 logs 405 in
        // both. A mixed record would show two different numbers.
        tavoLogSite("worker", t * kEach + i, 4);
        logMsg(0, "%d", t * kEach + i);
      }
    });
  }
  // All threads must be done before the records are read, or the count of 1600 could fall short.
  for (auto& th : threads) th.join();
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), size_t(kThreads * kEach));
  // Each record's line and text were written by the same site: no site saw
  // another's half-filled record.
  for (auto& r : recs) EXPECT_EQ(std::to_string(r.line), r.text);
}
