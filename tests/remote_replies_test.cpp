// The platform's memory of hosts' requests: what it forgets first when a
// limit is reached, and what a repeat gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/RemoteReplies.h"

namespace {

using tavo::RemoteReplies;

AgentMessage replyOf(int32_t result) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, result);
  return m;
}

// Runs the request (owner's host instance, serial) to the reply result,
// unless it is remembered: then the remembered result.
int32_t ask(RemoteReplies& replies, const std::string& owner, const std::string& host, int64_t serial, int32_t result) {
  AgentMessage reply;
  if (replies.begin(owner, host, serial, reply)) {
    replies.finish(owner, host, serial, replyOf(result));
    return result;
  }
  int32_t got = -1;
  reply.getInt32(AGENT_KEY_RESULT, got);
  return got;
}
int32_t ask(RemoteReplies& replies, const std::string& host, int64_t serial, int32_t result) {
  return ask(replies, host, host, serial, result);
}

// The share is the certificate's, whatever host instances it names: a host
// that names a new one for each request crowds out nobody else.
TEST(RemoteReplies, ForgetsTheOldestOfAHostOverItsShareAndKeepsOthers) {
  for (bool newInstances : {false, true}) {
    SCOPED_TRACE(newInstances ? "an instance a request" : "one instance");
    auto instance = [newInstances](int64_t serial) { return newInstances ? "a" + std::to_string(serial) : "a"; };
    RemoteReplies::Limits limits;
    limits.perHost = 2;
    RemoteReplies replies(limits);
    ask(replies, "b", 1, 20);  // another host's, oldest of all
    for (int64_t serial = 1; serial <= 3; ++serial) ask(replies, "a", instance(serial), serial, int32_t(serial));
    // a's first went for its third; b's, older, stays.
    EXPECT_FALSE(replies.known("a", instance(1), 1));
    EXPECT_TRUE(replies.known("a", instance(2), 2));
    EXPECT_TRUE(replies.known("a", instance(3), 3));
    EXPECT_EQ(ask(replies, "b", 1, 99), 20);
    EXPECT_EQ(ask(replies, "a", instance(3), 3, 99), 3);
    // Forgotten, it runs again.
    EXPECT_EQ(ask(replies, "a", instance(1), 1, 99), 99);
  }
}

TEST(RemoteReplies, ForgetsOldestFirstPastItsTimeOrOverTheBytes) {
  std::vector<char> packed;
  ASSERT_TRUE(replyOf(1).pack(packed));
  const size_t two = 2 * packed.size();  // room for two replies, not three
  struct Case {
    const char* name;
    std::chrono::milliseconds keep;
    size_t bytes;
    bool firstKept, lastKept;
  } cases[] = {
      {"within both", std::chrono::milliseconds(300000), 16u << 20, true, true},
      {"past its time", std::chrono::milliseconds(0), 16u << 20, false, false},
      {"over the bytes", std::chrono::milliseconds(300000), two, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteReplies::Limits limits;
    limits.keep = c.keep;
    limits.bytes = c.bytes;
    RemoteReplies replies(limits);
    for (int64_t serial = 1; serial <= 3; ++serial) ask(replies, "a", serial, int32_t(serial));
    EXPECT_EQ(replies.known("a", "a", 1), c.firstKept);
    EXPECT_EQ(replies.known("a", "a", 3), c.lastKept);
  }
}

}  // namespace
