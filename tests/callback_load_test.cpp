// Every (domain, session) pair served at once for a fixed number of
// callbacks each: none lost, repeated or delivered to another session's
// routines.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/callback_fixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SessionLoad.h"

namespace {

TEST(CallbackLoad, AllDomainsAndSessionsAtOnce) {
  constexpr uint64_t kCalls = 8;  // four confirms and four messages each
  LogCapture log;
  ServerWatch watch;
  RuntimeRoot root;
  SessionLoad load;
  load.run(watch, kCalls, std::chrono::seconds(60));

  EXPECT_EQ(load.faults(), std::vector<std::string>{});
  for (auto& s : load.sessions()) EXPECT_EQ(s->answered, kCalls) << s->name();
  for (auto& r : log.records()) EXPECT_NE(r.msgClass, TAVO_CLASS_FAILURE) << r.text;
}

}  // namespace
