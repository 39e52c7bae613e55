// Who holds which session, and what each asker may see of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/AgentHandler.h"
#include "agent/AgentHolders.h"

using namespace tavo;

namespace {

// The braces zero every other member, so only domain and session number tell these sessions apart.
AgentSession sessionOf(unsigned domain, uint32_t n) {
  AgentSession s{};
  s.domain = domain;
  s.session = n;
  return s;
}

// Only the uid varies between askers; the pid is this process's own, a live one.
ucred as(uid_t uid) { return ucred{getpid(), uid, 0}; }

// Follows one session through open, working, idle and close, listing it as different askers while
// it is working.
TEST(AgentHoldersTest, OnlyRootTheAgentsUserAndTheHolderSeePidAndCommand) {
  AgentHolders holders;
  // Held by a user that is neither root nor the agent's: this process's
  // pid stands in for its command.
  const uid_t holder = geteuid() == 4242 ? 4243 : 4242;
  const uid_t stranger = holder + 10;
  holders.open(sessionOf(3, 0), as(holder));
  AgentApIds boards;
  boards.n = 1;
  boards.null = false;
  boards.names = {AgentText("SB3")};
  holders.working(sessionOf(3, 0), "configure", boards);
  struct Case {
    const char* who;
    uid_t uid;
    bool sees;
  };
  // When the test runs as root the first two cases are the same uid, which is harmless as both
  // expect to see everything.
  const Case cases[] = {{"root", 0, true},
                        {"the agent's user", geteuid(), true},
                        {"the holder", holder, true},
                        {"another user", stranger, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // A domain of -1 lists the sessions of all domains.
    std::vector<AgentHolder> seen = holders.list(-1, as(c.uid));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uid, holder);  // that it is held, and by whom, everyone sees
    EXPECT_EQ(seen[0].operation, "configure");
    EXPECT_EQ(seen[0].boards, std::vector<std::string>{"SB3"});
    // Withheld details come back as pid 0 and an empty command; the entry itself is not left out.
    EXPECT_EQ(seen[0].pid != 0, c.sees);
    EXPECT_EQ(!seen[0].command.empty(), c.sees);
  }
  // Going idle clears the operation but keeps the session listed; only close removes it.
  holders.idle(sessionOf(3, 0));
  EXPECT_TRUE(holders.list(3, as(0))[0].operation.empty());
  EXPECT_TRUE(holders.list(4, as(0)).empty());
  holders.close(sessionOf(3, 0));
  EXPECT_TRUE(holders.list(-1, as(0)).empty());
}

// The tab and newline in the command come back as spaces, so they cannot be taken for separators.
TEST(AgentHoldersTest, WireFormKeepsFieldsApartWhateverTheCommandHolds) {
  AgentHolder h;
  h.domain = 17;
  h.session = 9;
  h.uid = 1001;
  h.user = "alice";
  h.pid = 77;
  h.command = "sh -c 'a\tb\nc'";
  h.operation = "private_func";
  h.boards = {"SB1", "IO2"};
  h.since = 1700000000;
  h.workingSince = 1700000001;
  h.via = "192.0.2.2:40112";
  // The default-constructed second holder checks that a record of empty fields survives the round
  // trip as a record of its own.
  std::vector<AgentHolder> back = agentUnpackHolders(agentPackHolders({h, AgentHolder()}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].command, "sh -c 'a b c'");
  EXPECT_EQ(back[0].boards, h.boards);
  EXPECT_EQ(back[0].user, "alice");
  EXPECT_EQ(back[0].workingSince, h.workingSince);
  EXPECT_EQ(back[0].via, h.via);
  EXPECT_EQ(back[1].via, "");
  EXPECT_EQ(back[1].domain, 0u);
}

}  // namespace
