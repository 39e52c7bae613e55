// A subscriber that does not take its events must cost the publisher
// nothing: its queue is bounded and the rest is counted as dropped.

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "AgentEvents.h"

namespace {

AgentEvent event(int domain, const std::string& board) {
  return {1, "occupant", domain, board, "unconfigured", "configured", ""};
}

bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(AgentEventHub, AStalledSubscriberKeepsTheOldestLimitAndCountsTheRestAsDropped) {
  AgentEventHub hub;
  auto stalled = hub.subscribe(-1);
  auto live = hub.subscribe(3);
  ASSERT_TRUE(stalled && live);
  EXPECT_FALSE(readable(stalled->wakeFd()));

  const size_t total = AgentEventHub::kQueueLimit + 44;
  // From another thread, as the agent's connections publish: it never waits.
  std::thread publisher([&] {
    for (size_t i = 0; i < total; ++i) hub.publish(event(i % 2 ? 3 : 5, "SB" + std::to_string(i % 18)));
  });
  publisher.join();

  std::vector<AgentEvent> events;
  uint64_t dropped = 0;
  ASSERT_TRUE(readable(live->wakeFd()));
  live->take(events, dropped);
  EXPECT_EQ(events.size(), total / 2);  // only domain 3's, all of them
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(readable(live->wakeFd()));

  stalled->take(events, dropped);
  ASSERT_EQ(events.size(), AgentEventHub::kQueueLimit);
  EXPECT_EQ(events.front().board, "SB0");  // the oldest ones, in order
  EXPECT_EQ(dropped, total - AgentEventHub::kQueueLimit);
  stalled->take(events, dropped);  // the count is taken once
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(dropped, 0u);

  hub.unsubscribe(stalled);
  hub.publish(event(3, "SB4"));
  stalled->take(events, dropped);
  EXPECT_TRUE(events.empty());
}

}  // namespace
