// rapcm sessions and held_by against rapcm-agentd: a command waiting at
// its confirmation holds a session and a busy board, and both views name it.

#include <memory>
#include <nlohmann/json.hpp>

#include "tests/cli_fixture.h"

namespace {

// Starts a rapcm-agentd for each test and runs rapcm clients against it, so that one command
// parked at its question can be watched by others while it still holds its board. SetUp waits for
// the daemon to be ready before a client runs, and json() turns a client's output into a document
// to check. The parked command runs on a pty, since a client without a terminal would not stay at
// the question.
class CliSessionsTest : public CliTest {
 protected:
  void SetUp() override {
    daemon.reset(new CliDaemon(RAPCM_AGENTD_BIN, root.path()));
    ASSERT_TRUE(daemon->waitReady()) << daemon->errText();
  }
  // Parsing is told not to throw: output that is no JSON comes back as a discarded value, which
  // the is_object() check in the test catches.
  nlohmann::json json(std::vector<std::string> args) {
    CliResult r = rapcm(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // A derived class's members go before the base's, so the daemon is killed before the fixture's
  // root is removed under it.
  std::unique_ptr<CliDaemon> daemon;
};

TEST_F(CliSessionsTest, ACommandAtItsConfirmationIsShownWithItsBoardAndCommand) {
  std::unique_ptr<CliPty> waiting(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  // The question on the screen proves that the command has reached the point of holding SB3; a
  // query sent earlier could find no session yet.
  ASSERT_TRUE(waiting->waitFor("[y/N] ")) << waiting->screen();

  // Without a domain, with --all and with the holder's own domain, the answer must be the same
  // single session.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "sessions"}, std::vector<std::string>{"--all", "--json", "sessions"},
        std::vector<std::string>{"-d", "3", "--json", "sessions"}}) {
    nlohmann::json doc = json(args);
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc["sessions"].size(), 1u) << doc.dump();
    const nlohmann::json& s = doc["sessions"][0];
    EXPECT_EQ(s["domain_letter"], "D");
    EXPECT_EQ(s["operation"], "unconfigure");
    EXPECT_EQ(s["boards"], nlohmann::json::array({"SB3"}));
    EXPECT_EQ(s["uid"], int64_t(getuid()));
    // The asker is the holder's own user: it sees the command.
    EXPECT_NE(s["command"].get<std::string>().find("-d 3 unconfigure SB3"), std::string::npos) << s.dump();
    EXPECT_GT(s["pid"].get<int64_t>(), 0);
    EXPECT_GT(s["working_since"].get<int64_t>(), 0);
  }
  EXPECT_TRUE(json({"-d", "4", "--json", "sessions"})["sessions"].empty());

  CliResult table = rapcm({"sessions"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("unconfigure  SB3"), std::string::npos) << table.out;

  nlohmann::json list = json({"-d", "3", "--json", "list", "SB3", "SB4"});
  const nlohmann::json& sb3 = list["attachment_points"][0];
  ASSERT_EQ(sb3["ap_id"], "SB3");
  EXPECT_TRUE(sb3["busy"].get<bool>());
  EXPECT_EQ(sb3["held_by"]["operation"], "unconfigure") << sb3.dump();
  // An idle board has no holder to name.
  EXPECT_FALSE(list["attachment_points"][1].contains("held_by")) << list.dump();

  // Answering no ends the holder with status 3, as for a question not confirmed.
  waiting->type("n\n");
  EXPECT_EQ(waiting->finish(), 3) << waiting->screen();
}

TEST_F(CliSessionsTest, OptionsThatDoNotFitAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--all", "-d", "3", "sessions"}, "--all covers every domain: leave out -d"},
      {{"--free", "sessions"}, "--all, --free and -d all apply to list only"},
      {{"sessions", "SB3"}, "sessions"},
  };
  for (const Case& c : cases) {
    CliResult r = rapcm(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
