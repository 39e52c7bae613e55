// rapcm plan FILE and rapcm apply FILE end to end, with the embedded agent
// in a private runtime root: the moves shown, made with the usual confirm,
// -k, the exit statuses, --check, --json, and "no changes" when the state
// already holds.

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/cli_fixture.h"

namespace {

using Json = nlohmann::json;

// Writes wanted-state files into the private root, runs rapcm plan and apply on them, and checks
// the reported moves against the platform as a later list shows it. Apply leaves its changes in
// the root for the next command of the same test, so the order of runs matters: a second apply of
// one file starts from what the first one reached. Each test begins with a fresh fixture and so
// from the starting platform.
class CliStateTest : public CliTest {
 protected:
  // The counter gives each call its own name, so a test can hold several files at once. The
  // temporary stream closes at the end of its statement, so the text is on disk before rapcm opens
  // the path.
  std::string file(const std::string& text) {
    std::string path = root.file("wanted-" + std::to_string(++files_) + ".json");
    std::ofstream(path) << text;
    return path;
  }
  int files_ = 0;
};

// From the starting platform SB9 needs three moves, SB3 two and IO4 one: six moves, but three
// boards in apply's summary. The domain is given once as a letter and once as the number 3, and
// both mean D.
const char* kWanted = R"({"boards": [
  {"ap_id": "SB9", "domain": "D", "occupant": "configured"},
  {"ap_id": "SB3", "domain": "none"},
  {"ap_id": "IO4", "domain": 3, "receptacle": "connected"}]})";

TEST_F(CliStateTest, PlanShowsTheMovesInOrderAndChangesNothing) {
  CliResult r = rapcm({"plan", file(kWanted)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SB9: assign to domain D\n"
            "SB9: connect in domain D (disconnected -> connected)\n"
            "SB9: configure in domain D (unconfigured -> configured)\n"
            "SB3: unconfigure in domain D (configured -> unconfigured)\n"
            "SB3: unassign from domain D\n"
            "IO4: connect in domain D (disconnected -> connected)\n");
  // The plan listed moves for both boards, yet SB3 is still configured and SB9 still outside the
  // domain.
  EXPECT_EQ(occupant("SB3"), "configured");
  EXPECT_EQ(listDomain3().count("SB9"), 0u);
}

TEST_F(CliStateTest, ApplyMakesTheMovesThenSaysNoChanges) {
  std::string wanted = file(kWanted);
  CliResult r = rapcm({"apply", wanted});  // no terminal, no -y: SB3's unconfigure is refused
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("SB3: failed: unconfigure: not confirmed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("IO4: not tried"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("apply: 1 done, 1 failed, 1 not tried"), std::string::npos) << r.out;

  // SB9 reached its wanted state in the run before and still counts as done here, which is why the
  // summary says 3 and not 2.
  r = rapcm({"-y", "apply", wanted});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("apply: 3 done, 0 failed, 0 not tried"), std::string::npos) << r.out;
  EXPECT_EQ(occupant("SB9"), "configured");
  EXPECT_EQ(listDomain3().count("SB3"), 0u);
  EXPECT_EQ(receptacle("IO4"), "connected");

  r = rapcm({"apply", wanted});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no changes\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliStateTest, ExitStatusesOfPlanApplyAndCheck) {
  struct Case {
    std::vector<std::string> args;  // "@" is the file
    const char* text;
    int status;
    const char* says;  // part of stderr or stdout
  };
  const Case cases[] = {
      {{"plan", "@"},
       R"({"boards": [{"ap_id": "SB6", "domain": "D", "occupant": "configured"}]})",
       0,
       "SB6: cannot get there: the receptacle is empty"},
      {{"apply", "--check", "@"},
       R"({"boards": [{"ap_id": "SB6", "domain": "D", "occupant": "configured"}]})",
       1,
       "SB6: cannot get there: the receptacle is empty"},
      {{"apply", "--check", "@"}, R"({"boards": [{"ap_id": "SB8", "domain": "D"}]})", 5, "it belongs to domain F"},
      {{"apply", "--check", "@"},
       R"({"boards": [{"ap_id": "SB4", "domain": "D", "occupant": "configured"}]})",
       0,
       "SB4: configure in domain D"},
      {{"apply", "@"},
       R"({"boards": [{"ap_id": "SB8", "domain": "D"}]})",
       5,
       "rapcm: apply SB8: cannot get there: SB8: it belongs to domain F"},
      {{"plan", "@"}, "{\"boards\": [{\"ap_id\": \"SB3\"}]}", 5, "no domain"},
      {{"plan", "@"}, "not json", 5, "not a JSON document"},
      {{"plan", "/nonexistent/wanted.json"}, "", 1, "/nonexistent/wanted.json: No such file or directory"},
      {{"-d", "3", "plan", "@"}, "{}", 2, "plan takes its domains from the file: leave out -d"},
      {{"plan"}, "", 2, "plan needs one file"},
      {{"plan", "--check", "@"}, "{}", 2, "--check applies to apply only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string path = file(c.text);
    // Rows name the file as "@" because its path is known only once file() has written it.
    for (std::string& a : args)
      if (a == "@") a = path;
    CliResult r = rapcm(args);
    EXPECT_EQ(r.status, c.status) << args[0] << " " << c.text << "\n" << r.err;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << c.text << "\n" << r.err << r.out;
  }
  // None of it changed the platform.
  EXPECT_EQ(occupant("SB4"), "unconfigured");
}

TEST_F(CliStateTest, KeepGoingRunsTheBoardsAfterAFailure) {
  std::string wanted = file(R"({"boards": [
    {"ap_id": "SB6", "domain": "D", "occupant": "configured"},
    {"ap_id": "SB4", "domain": "D", "occupant": "configured"}]})");
  // SB6 comes first in the file and fails, so without -k SB4 behind it must stay as it was; the
  // run with -k then configures it.
  CliResult r = rapcm({"apply", wanted});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(occupant("SB4"), "unconfigured");
  r = rapcm({"-k", "apply", wanted});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("SB4: done"), std::string::npos) << r.out;
  EXPECT_EQ(occupant("SB4"), "configured");
}

TEST_F(CliStateTest, JsonOfPlanAndApplyShareOneSchema) {
  std::string wanted = file(kWanted);
  CliResult plan = rapcm({"--json", "plan", wanted});
  ASSERT_EQ(plan.status, 0) << plan.err;
  Json p = Json::parse(plan.out);
  EXPECT_EQ(p["command"], "plan");
  EXPECT_EQ(p["changes"], true);
  EXPECT_EQ(p["boards"][0]["moves"][0],
            Json({{"action", "assign"}, {"domain", 3}, {"domain_letter", "D"}, {"from", "-"}, {"to", "D"}}));
  EXPECT_EQ(p["boards"][0]["blocked"], Json::object());

  CliResult apply = rapcm({"--json", "-y", "apply", wanted});
  ASSERT_EQ(apply.status, 0) << apply.err;
  Json a = Json::parse(apply.out);
  // The plan changed nothing, so apply starts from the same state and must report the very same
  // moves, as they stood before it made them.
  EXPECT_EQ(a["boards"], p["boards"]);
  EXPECT_EQ(a["summary"], Json({{"done", 3}, {"failed", 0}, {"not_tried", 0}}));
  EXPECT_EQ(a["results"][0]["messages"],
            Json({"SB9: connecting", "SB9: connected", "SB9: configuring", "SB9: configured"}));
  EXPECT_FALSE(a.contains("error"));

  CliResult again = rapcm({"--json", "apply", wanted});
  ASSERT_EQ(again.status, 0) << again.err;
  Json g = Json::parse(again.out);
  EXPECT_EQ(g["changes"], false);
  // Entry 1 is SB3, the second board of the file: boards already in place are still listed, with a
  // note.
  EXPECT_EQ(g["results"][1]["note"], "no change");

  CliResult failed = rapcm({"--json", "apply", file(R"({"boards": [{"ap_id": "SB8", "domain": "D"}]})")});
  EXPECT_EQ(failed.status, 5);
  Json f = Json::parse(failed.out);
  EXPECT_EQ(f["error"]["code"], 5);
  EXPECT_EQ(f["error"]["attachment_point"], "SB8");
  EXPECT_EQ(f["results"][0]["outcome"], "failed");
}

}  // namespace
