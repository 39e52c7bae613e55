// Every session of every domain open at once, each carrying confirm and
// message callbacks for about two seconds: every callback reaches its own
// session's routines exactly once and in order, every answer comes back to
// the call that asked, and nothing is left running or open afterwards.

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/callback_fixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SessionLoad.h"

namespace {

TEST(Load, EverySessionOfEveryDomainAtOnceKeepsItsCallbacksApart) {
  LogCapture log;  // in process: nothing reaches the system log
  ServerWatch watch;
  RuntimeRoot root;
  warmUp(nullptr, nullptr);
  log.clear();
  const size_t fdsBefore = openFds();
  const size_t threadsBefore = liveThreads();

  SessionLoad load;
  load.run(watch, UINT64_MAX, std::chrono::seconds(2));

  EXPECT_EQ(load.faults(), std::vector<std::string>{});
  for (auto& r : log.records()) EXPECT_NE(r.msgClass, TAVO_CLASS_FAILURE) << r.text;
  EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
  EXPECT_EQ(openFds(), fdsBefore);
}

}  // namespace
