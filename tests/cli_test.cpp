// rapcm end to end in a private runtime root with its embedded agent: the
// simulated platform's domain 3 (D) starts with SB3 configured, SB4
// connected and unconfigured, and SB9 unassigned.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace {

using Json = nlohmann::json;

TEST_F(CliTest, ListShowsTheDomainsBoardsForNumberAndLetter) {
  CliResult byNumber = rapcm({"-d", "3", "list"});
  CliResult byLetter = rapcm({"-d", "d", "list"});
  ASSERT_EQ(byNumber.status, 0) << byNumber.err;
  EXPECT_EQ(byLetter.status, 0) << byLetter.err;
  EXPECT_EQ(byNumber.out.rfind("Ap_Id", 0), 0u) << byNumber.out;
  EXPECT_EQ(byNumber.out, byLetter.out);
  EXPECT_EQ(occupant("SB3"), "configured");
  EXPECT_EQ(receptacle("SB4"), "connected");
  EXPECT_EQ(occupant("SB4"), "unconfigured");
  // The embedded agent leaves no socket behind when the command ends.
  EXPECT_FALSE(cliPathExists(root.file("agent")));
}

TEST_F(CliTest, ConfigureThenListShowsTheNewState) {
  CliResult r = rapcm({"-d", "3", "-y", "configure", "SB4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occupant("SB4"), "configured");
}

TEST_F(CliTest, ConfirmWithoutTerminalIsNoAndSaysWhyUnlessYesWasGiven) {
  CliResult r = rapcm({"-d", "3", "unconfigure", "SB3"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-y"), std::string::npos) << r.err;
  EXPECT_EQ(occupant("SB3"), "configured");

  r = rapcm({"-d", "3", "unconfigure", "SB3", "-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occupant("SB3"), "unconfigured");
}

TEST_F(CliTest, AssignThenListShowsTheBoard) {
  EXPECT_EQ(listDomain3().count("SB9"), 0u);
  CliResult r = rapcm({"-d", "3", "assign", "SB9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDomain3().count("SB9"), 1u);
  r = rapcm({"-d", "3", "unassign", "SB9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDomain3().count("SB9"), 0u);
}

TEST_F(CliTest, ResourcesPrintsATreeAndValidJson) {
  CliResult text = rapcm({"-d", "3", "resources", "SB3"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("attachment point"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  cpu\n"), std::string::npos) << text.out;

  CliResult json = rapcm({"-d", "3", "--json", "resources"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json doc = Json::parse(json.out);  // throws, and fails the test, on bad JSON
  ASSERT_TRUE(doc["attachment_points"].is_array());
  EXPECT_FALSE(doc["attachment_points"].empty());
  for (const char* key : {"cpus", "mems", "ios"}) EXPECT_TRUE(doc["attachment_points"][0][key].is_array()) << key;
  EXPECT_TRUE(doc["cpu_capacity_clients"].is_array());

  CliResult list = rapcm({"-d", "3", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  Json aps = Json::parse(list.out)["attachment_points"];
  bool sawSB3 = false;
  for (const Json& ap : aps)
    if (ap["ap_id"] == "SB3") sawSB3 = ap["occupant"] == "configured" && ap["busy"] == false;
  EXPECT_TRUE(sawSB3) << list.out;
}

struct BadCommand {
  std::vector<std::string> args;
  const char* says;  // part of the one-line error
};

TEST_F(CliTest, BadDomainBoardOrUsageFailsWithOneClearLine) {
  const BadCommand cases[] = {
      {{"-d", "18", "list"}, "invalid domain '18'"},
      {{"-d", "S", "list"}, "invalid domain 'S'"},
      {{"list"}, "no domain given"},
      {{"-d", "3", "frob"}, "unknown command 'frob'"},
      {{"-d", "3", "configure"}, "needs at least one attachment point"},
      {{"-d", "3", "configure", "SB99"}, "configure SB99: invalid attachment point"},
      {{"-d", "3", "-y", "unconfigure", "SB8"}, "unconfigure SB8:"},  // domain 5's board
      {{"-d", "3", "assign", "XB1"}, "assign XB1: invalid parameter"},
  };
  for (const BadCommand& c : cases) {
    CliResult r = rapcm(c.args);
    std::string what = c.args.back();
    EXPECT_NE(r.status, 0) << what;
    EXPECT_EQ(r.err.rfind("rapcm: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": not one line: " << r.err;
  }
}

TEST_F(CliTest, RuntimeRootIsCreatedPrivateAndAnUnsafeOneRefused) {
  std::string fresh = root.file("fresh");
  std::vector<std::string> env = cliEnvironment(root.path(), fresh);
  CliResult r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(chmod(fresh.c_str(), 0770), 0);
  r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("writable by group or others"), std::string::npos) << r.err;

  // Another user's root, even a read-only one, would let that user plant
  // the agent socket. Giving it away takes root.
  if (geteuid() != 0) return;
  ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
  ASSERT_EQ(chown(fresh.c_str(), 61999, 61999), 0);
  r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("owned by uid 61999, not by you"), std::string::npos) << r.err;
}

// A state file that cannot be used says why and what to do on the
// command's own standard error, not only in the log.
TEST_F(CliTest, CorruptStateFileIsExplainedToTheUser) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"corrupt line", "tavo-sim-platform 1\nnonsense\n", "line 2: expected 7 fields"},
      {"empty", "", "empty file"},
      {"oversized", std::string(2 << 20, '#'), "larger than"},
      {"NUL byte", std::string("tavo-sim-platform 1\0\n", 21), "line 1: NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(root.file("platform.state"), std::ios::binary) << c.text;
    CliResult r = rapcm({"-d", "3", "list"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("move it away to start afresh from the default platform"), std::string::npos) << r.err;
  }
  ASSERT_EQ(unlink(root.file("platform.state").c_str()), 0);
  EXPECT_EQ(rapcm({"-d", "3", "list"}).status, 0);
}

struct TerminalAnswer {
  const char* keys;
  bool unconfigured;
};

TEST_F(CliTest, PromptAnsweredAtTheTerminalReachesTheAgent) {
  for (TerminalAnswer a : {TerminalAnswer{"n\n", false}, TerminalAnswer{"y\n", true}}) {
    std::unique_ptr<CliPty> pty(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
    ASSERT_TRUE(pty->waitFor("[y/N] ")) << pty->screen();
    EXPECT_NE(pty->screen().find("SB3"), std::string::npos) << pty->screen();
    pty->type(a.keys);
    EXPECT_EQ(pty->finish(), a.unconfigured ? 0 : 1) << pty->screen();
    EXPECT_EQ(occupant("SB3"), a.unconfigured ? "unconfigured" : "configured") << a.keys;
  }
}

// A second command must not lean on the first one's embedded agent, which
// goes away with it: it waits, says so, and then serves the root itself.
TEST_F(CliTest, SecondCommandWaitsForTheFirstOnesEmbeddedAgent) {
  std::unique_ptr<CliPty> first(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  ASSERT_TRUE(first->waitFor("[y/N] ")) << first->screen();
  std::unique_ptr<CliPty> second(rapcmOnPty({"-d", "3", "list", "SB3"}));
  ASSERT_TRUE(second->waitFor("waiting for another command")) << second->screen();
  first->type("y\n");
  EXPECT_EQ(first->finish(), 0) << first->screen();
  EXPECT_EQ(second->finish(), 0) << second->screen();
  EXPECT_NE(second->screen().find("unconfigured"), std::string::npos) << second->screen();
}

}  // namespace
