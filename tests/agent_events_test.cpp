// A subscriber that does not take its events must cost the publisher
// nothing: its queue is bounded and the rest is counted as dropped.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "agent/AgentEvents.h"
#include "agent/AgentServer.h"
#include "agent/AgentSubscription.h"
#include "plugin/platform/AgentProtocol.h"
#include "sim/SimAgent.h"
#include "sim/SimPlatform.h"
#include "tests/support/TempRuntimeRoot.h"

using namespace tavo;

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

// Through a real server: a subscriber that reads nothing, one that reads
// everything, and a stream of board events. The reader sees each event;
// the stalled one, once it reads, sees what fitted and a "dropped" count
// for the rest, and the two add up to what was published.
namespace {

struct Tally {
  int64_t events = 0;
  int64_t dropped = 0;
};

// Reads frames until count events (and dropped ones) are accounted for or
// the connection ends.
Tally readUntil(int fd, int64_t count) {
  Tally t;
  while (t.events + t.dropped < count) {
    AgentMessage m;
    if (agentRecv(fd, m) != AGENT_IO_OK) break;
    AgentText kind;
    m.getText(AGENT_KEY_EVENT, kind);
    int64_t n = 0;
    if (kind && *kind == "dropped" && m.getInt64(AGENT_KEY_DROPPED, n))
      t.dropped += n;
    else
      ++t.events;
  }
  return t;
}

int subscribe(const std::string& path, int rcvbuf) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  AgentMessage request, reply;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
  int32_t result = -1;
  if (agentSend(fd, request) != AGENT_IO_OK || agentRecv(fd, reply) != AGENT_IO_OK ||
      !reply.getInt32(AGENT_KEY_RESULT, result) || result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(AgentSubscription, AStalledSubscriberLosesEventsAndSlowsNobody) {
  TempRuntimeRoot root("tavo-events");
  SimPlatform platform(root.path());
  Status ready = platform.init();
  ASSERT_TRUE(ready.ok()) << ready.message();
  SimAgent agent(platform);
  AgentServer server(agent);
  const std::string path = root.file("agent");
  ASSERT_EQ(server.start(path).code(), 0);

  int stalled = subscribe(path, 4096);
  int reader = subscribe(path, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(reader, 0);
  // Each assignment and release of SB9 is one owner event.
  const int64_t published = 2 * 1000;
  Tally live;
  std::thread reading([&] { live = readUntil(reader, published); });
  for (int i = 0; i < published / 2; ++i) {
    ASSERT_EQ(agent.boardEvent(0, "3:SB9"), 0);
    ASSERT_EQ(agent.boardEvent(1, "3:SB9"), 0);
  }
  reading.join();
  EXPECT_EQ(live.events, published);
  EXPECT_EQ(live.dropped, 0);

  Tally late = readUntil(stalled, published);
  EXPECT_GT(late.dropped, 0);
  EXPECT_EQ(late.events + late.dropped, published);
  close(stalled);
  close(reader);
  server.stop();
}

}  // namespace
