// rapcm end to end in a private runtime root with its embedded agent: the
// simulated platform's domain 3 (D) starts with SB3 configured, SB4
// connected and unconfigured, and SB9 unassigned.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/cli_fixture.h"

namespace {

using Json = nlohmann::json;

// Runs the built rapcm as a child process and judges it by its exit status, its two output streams
// and often a further list, so that a change it reports must also show in the platform. The
// simulated platform's state stays in the root between commands, so steps within a test build on
// each other, while each test gets a root of its own. Plain runs have no terminal; questions are
// answered through a CliPty, where the test waits for the prompt before it types.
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
  // The child has no controlling terminal, so nobody can be asked: the command must fail, name -y
  // as the way out and leave the board alone.
  CliResult r = rapcm({"-d", "3", "unconfigure", "SB3"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-y"), std::string::npos) << r.err;
  EXPECT_EQ(occupant("SB3"), "configured");

  // Here -y stands after the board, so options are also taken behind the command's operands.
  r = rapcm({"-d", "3", "unconfigure", "SB3", "-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occupant("SB3"), "unconfigured");
}

TEST_F(CliTest, AssignThenListShowsTheBoard) {
  // SB9 starts without an owner, which makes the count go 0, 1 and back to 0 as it is assigned and
  // unassigned.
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
  // Stays false both when SB3 is missing from the list and when it is there in another state, so
  // one check at the end covers the two.
  bool sawSB3 = false;
  for (const Json& ap : aps)
    if (ap["ap_id"] == "SB3") sawSB3 = ap["occupant"] == "configured" && ap["busy"] == false;
  EXPECT_TRUE(sawSB3) << list.out;
}

// Ap_Id -> the Domain column of a platform-wide list.
std::map<std::string, std::string> owners(const CliResult& r) {
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  std::string line, apId, domain;
  // Takes the header line off the stream first; otherwise its words would be read as a board and
  // its owner.
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("Ap_Id  Domain  Type", 0), 0u) << line;
  while (lines >> apId >> domain && std::getline(lines, line)) out[apId] = domain;
  return out;
}

TEST_F(CliTest, PlatformViewShowsEveryBoardWithItsOwnerOrTheFreeOnes) {
  CliResult all = rapcm({"list", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::map<std::string, std::string> owner = owners(all);
  // The 36 rows here and the 21 free ones below leave 15 boards with an owner.
  EXPECT_EQ(owner.size(), 36u) << all.out;
  EXPECT_EQ(owner["SB3"], "D");
  EXPECT_EQ(owner["SB8"], "F");
  EXPECT_EQ(owner["SB9"], "-");
  EXPECT_EQ(rapcm({"-d", "all", "list"}).out, all.out);

  CliResult free = rapcm({"--free", "list"});
  ASSERT_EQ(free.status, 0) << free.err;
  std::map<std::string, std::string> unowned = owners(free);
  EXPECT_EQ(unowned.size(), 21u) << free.out;  // SB9-SB17, IO6-IO17
  for (const auto& b : unowned) EXPECT_EQ(b.second, "-") << b.first;

  // Named boards across domains, each once; JSON carries the owner too.
  CliResult named = rapcm({"--all", "--json", "list", "SB8", "SB9", "SB8"});
  ASSERT_EQ(named.status, 0) << named.err;
  Json aps = Json::parse(named.out)["attachment_points"];
  // SB8 was named twice and SB9 once, so two records are right, in the order of first mention.
  ASSERT_EQ(aps.size(), 2u) << named.out;
  EXPECT_EQ(aps[0]["domain"], 5);
  EXPECT_EQ(aps[0]["domain_letter"], "F");
  // A board without an owner has domain -1 in JSON, where the table shows "-".
  EXPECT_EQ(aps[1]["domain"], -1);

  CliResult twice = rapcm({"-d", "3", "list", "SB3", "SB3"});
  // Two newlines are the header and a single SB3 row; a repeated name must not add a second row.
  EXPECT_EQ(std::count(twice.out.begin(), twice.out.end(), '\n'), 2) << twice.out;

  // A board of another domain names its owner.
  CliResult wrong = rapcm({"-d", "3", "list", "SB8"});
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.err.find("SB8 belongs to domain F"), std::string::npos) << wrong.err;
}

TEST_F(CliTest, SeveralBoardsReportEachOutcomeAndStopAtTheFirstFailureUnlessKeepGoing) {
  // SB6's receptacle is empty: SB4 is done, SB6 fails, SB5 is not tried.
  CliResult r = rapcm({"-d", "3", "configure", "SB4", "SB6", "SB5"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(
      r.out.find("SB4: done\nSB6: failed: not possible in the attachment point's present state: SB6: cannot "
                 "configure: the receptacle is empty\nSB5: not tried\nconfigure: 1 done, 1 failed, 1 not tried\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(occupant("SB4"), "configured");

  // Names are checked first, as the agent does: an unknown one stops all.
  r = rapcm({"-d", "3", "-y", "unconfigure", "SB4", "SB99"});
  // SB4 is configured by now and -y was given, so it could have been moved; only the unknown name
  // behind it keeps it as it is.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("SB4: not tried\nSB99: failed"), std::string::npos) << r.out;
  EXPECT_EQ(occupant("SB4"), "configured");

  // -k goes on past the name that is no board and past domain F's SB8.
  r = rapcm({"-d", "3", "-k", "-y", "unconfigure", "SB99", "SB8", "SB4"});
  EXPECT_NE(r.status, 0);
  // SB99 and SB8 are the two failures and SB4 the one done, although it comes last.
  EXPECT_NE(r.out.find("unconfigure: 1 done, 2 failed, 0 not tried"), std::string::npos) << r.out;
  EXPECT_EQ(occupant("SB4"), "unconfigured");
}

using Keys = std::set<std::string>;

Keys keysOf(const Json& object) {
  Keys keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// The first set is taken by value, so the shared key sets built from it below are not changed.
Keys plus(Keys a, const Keys& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// No key anywhere has a dot, and no value is null but what a failure
// could not fill in.
void expectPlain(const Json& v, const std::string& where, bool failed) {
  EXPECT_TRUE(!v.is_null() || failed) << where;
  if (v.is_array())
    for (const Json& item : v) expectPlain(item, where + "[]", failed);
  // Strings, numbers and booleans end the recursion here. The path grows on the way down, as in
  // "list.attachment_points[].info", so that a failure names the spot.
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    EXPECT_EQ(it.key().find('.'), std::string::npos) << where << "." << it.key();
    expectPlain(it.value(), where + "." + it.key(), failed);
  }
}

TEST_F(CliTest, JsonHasOneShapeForEveryCommandAndForFailures) {
  const Keys head = {"schema_version", "command", "domain", "domain_letter"};
  const Keys boards = plus(head, {"results", "summary"});
  const Keys list = plus(head, {"scope", "attachment_points"});
  const Keys resources = plus(head, {"flags", "attachment_points", "cpu_capacity_clients", "mem_capacity_clients"});
  // A platform-wide document covers no single domain, so it lacks domain and domain_letter.
  const Keys allList = {"schema_version", "command", "scope", "attachment_points"};
  struct Case {
    std::vector<std::string> args;
    int status;
    Keys keys;
  };
  // The rows run in order on one root, and the whole table runs twice. SB9 has to be assigned
  // before the row that unassigns it, which also readies it for the second pass. SB4 is already
  // configured after its first row, so later runs check that repeating a change is no error. Keep
  // this in mind when adding or moving rows.
  const Case cases[] = {
      {{"-d", "3", "list"}, 0, plus(head, {"scope", "attachment_points"})},
      {{"--all", "list", "SB8"}, 0, {"schema_version", "command", "scope", "attachment_points"}},
      {{"-d", "3", "resources", "IO3"},
       0,
       plus(head, {"flags", "attachment_points", "cpu_capacity_clients", "mem_capacity_clients"})},
      {{"-d", "3", "configure", "SB4"}, 0, boards},
      {{"-d", "3", "configure", "SB4", "SB6"}, 1, plus(boards, {"error"})},
      {{"-d", "3", "assign", "SB9"}, 0, boards},
      {{"-d", "3", "unassign", "SB9"}, 0, boards},
      {{"-d", "3", "test", "SB3"}, 0, boards},
      {{"-d", "3", "help"}, 0, plus(head, {"messages"})},
      {{"-d", "3", "private", "reset-condition", "SB5"}, 0, plus(head, {"function", "ap_ids", "messages"})},
      {{"-d", "3", "compare", "SB3", "IO3"}, 0, plus(head, {"ap_ids", "order"})},
      // A failure keeps every key of its command's document.
      {{"-d", "3", "list", "SB99"}, 5, plus(list, {"error"})},
      {{"--all", "list", "SB99"}, 5, plus(allList, {"error"})},
      {{"-d", "3", "resources", "SB99"}, 5, plus(resources, {"error"})},
      {{"-d", "3", "configure", "SB99"}, 5, plus(boards, {"error"})},
      {{"-d", "3", "compare", "SB3"}, 2, plus(head, {"ap_ids", "order", "error"})},
      {{"-d", "3", "private", "frob", "SB3"}, 1, plus(head, {"function", "ap_ids", "messages", "error"})},
      {{"-d", "3", "sessions", "SB3"}, 2, plus(head, {"scope", "sessions", "error"})},
      {{"plan", "/nonexistent"}, 1, {"schema_version", "command", "changes", "boards", "error"}},
      {{"apply", "/nonexistent"}, 1, {"schema_version", "command", "changes", "boards", "results", "summary", "error"}},
      // Usage errors, wherever --json stands.
      {{"-d", "3", "frob"}, 2, {"schema_version", "error"}},
      {{"-d", "19", "list"}, 2, {"schema_version", "command", "scope", "attachment_points", "error"}},
      {{"-d", "3", "-x", "list"}, 2, plus(list, {"error"})},
      {{"-d", "3", "--columns", "foo", "list"}, 2, plus(list, {"error"})},
      {{"-d", "3", "--jsn", "list"}, 2, plus(list, {"error"})},
      {{"help", "list"}, 0, {"schema_version", "command", "topic", "text"}},
      {{"--version"}, 0, {"schema_version", "version", "agent"}},
  };
  const Keys error = {"code", "status", "message", "attachment_point"};
  const Keys listRecord = {"ap_id",      "domain",   "domain_letter", "phys_id", "class",       "type",
                           "receptacle", "occupant", "condition",     "busy",    "status_time", "info"};
  for (bool first : {false, true})
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args;
      // The option goes before everything in the first or second pass and behind everything in the
      // other, so a usage error must give JSON even when --json comes after the faulty word.
      args.insert(first ? args.begin() : args.end(), "--json");
      CliResult r = rapcm(args);
      std::string what = c.args[c.args.size() - 1] + (first ? " (--json first)" : "");
      EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
      // Failing commands are parsed too: their document is still expected on standard output.
      Json doc = Json::parse(r.out);
      EXPECT_EQ(keysOf(doc), c.keys) << what << ": " << r.out;
      EXPECT_EQ(doc["schema_version"], 1) << what;
      expectPlain(doc, what, c.status != 0);
      if (doc.contains("error")) {
        EXPECT_EQ(keysOf(doc["error"]), error) << what;
        EXPECT_EQ(doc["error"]["code"], c.status) << what;
      }
      // Rows for the whole platform, for files and for the refused domain 19 have no domain key;
      // where there is one, the row was run with -d 3.
      if (doc.contains("domain")) {
        EXPECT_EQ(doc["domain"], 3) << what;
        EXPECT_EQ(doc["domain_letter"], "D") << what;
      }
      // "help list" ends in "list" as well and has no attachment points. Indexing the non-const
      // document then adds a null, and looping over a null does nothing. The key comparison above
      // has already run, so the added key does not disturb it.
      if (c.args.back() == "list" || c.args[0] == "--all") {
        for (const Json& ap : doc["attachment_points"]) EXPECT_EQ(keysOf(ap), listRecord) << what;
      }
      const Keys result = {"ap_id", "outcome", "note", "messages"};
      // Commands without results fall back to an empty array and skip the loop. Inside it r is one
      // board's result and hides the command's r.
      for (const Json& r : doc.value("results", Json::array())) {
        EXPECT_EQ(keysOf(r), r["outcome"] == "failed" ? plus(result, {"error"}) : result) << what;
      }
    }

  // resources names the board's states as list does.
  Json res = Json::parse(rapcm({"-d", "3", "--json", "resources", "IO3"}).out);
  const Json& props = res["attachment_points"][0]["props"];
  for (const char* key : {"type", "class", "receptacle", "occupant", "condition"})
    EXPECT_TRUE(props.contains(key)) << key << ": " << props;
  EXPECT_EQ(props["domain"], 3);
  EXPECT_EQ(props["domain_letter"], "D");
  EXPECT_TRUE(res["attachment_points"][0]["ios"][0]["props"].contains("io_name"));

  Json multi = Json::parse(rapcm({"-d", "3", "--json", "configure", "SB5", "SB6"}).out);
  // SB5 fails first and stops the run, so SB6 counts as not tried, and the document's error names
  // SB5 rather than the last board.
  EXPECT_EQ(multi["summary"], Json({{"done", 0}, {"failed", 1}, {"not_tried", 1}})) << multi;
  EXPECT_EQ(multi["error"]["attachment_point"], "SB5");
}

TEST_F(CliTest, EveryFailureHasItsExitStatusAndOneClearLine) { checkCommandTable(); }

// Without a daemon the monitor serves the root, for the other commands too.
TEST_F(CliTest, MonitorFollowsOtherCommandsAndAStalledSubscriberBlocksNoOne) { checkMonitor(); }

TEST_F(CliTest, TablesAndHelpFollowTheHabitsOfTheField) {
  // Columns come in the order asked for and rows in the order named, so SB7 precedes SB3. Upper
  // and lower case do not matter in either, and -H drops the header, so the whole output can be
  // compared.
  CliResult r = rapcm({"-d", "3", "-H", "--columns", "condition,AP_ID", "list", "SB7", "sb3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "failing  SB7\nok       SB3\n");

  // Quiet: no progress, no outcomes, no summary; the failure still shows.
  r = rapcm({"-d", "3", "-q", "configure", "SB4", "SB6"});
  // SB4 succeeds without a word, and the failure of SB6 goes to standard error, so standard output
  // stays empty.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("configure SB6:"), std::string::npos) << r.err;

  // One command's help, without a domain and without an agent.
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "configure"}, {"configure", "--help"}}) {
    r = rapcm(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: rapcm -d DOMAIN [OPTION...] configure AP...", 0), 0u) << r.out;
  }
  r = rapcm({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"Exit status:", "  7   permission denied", "Environment:", "NO_COLOR", "TAVO_RUNTIME_DIR"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST_F(CliTest, AFailingConditionIsRedOnATerminalUnlessNoColor) {
  // A NO_COLOR inherited from whoever runs the tests would spoil the first pass, so it is taken
  // out here and put back only for the second.
  std::vector<std::string> env;
  for (const std::string& e : cliEnvironment(root.path()))
    if (e.rfind("NO_COLOR=", 0) != 0) env.push_back(e);
  for (bool noColor : {false, true}) {
    if (noColor) env.push_back("NO_COLOR=1");
    CliPty pty({RAPCM_BIN, "-d", "3", "list", "SB7"}, env);
    // finish() reads to the end of the output, so the screen is complete before it is searched.
    EXPECT_EQ(pty.finish(), 0);
    EXPECT_EQ(pty.screen().find("\x1b[31mfailing\x1b[0m") != std::string::npos, !noColor) << pty.screen();
  }
  EXPECT_EQ(rapcm({"-d", "3", "list", "SB7"}).out.find('\x1b'), std::string::npos);  // not a terminal
}

// args run with stdout on a pipe whose reader has gone; its status and
// stderr.
CliResult runIntoClosedPipe(const CliRoot& root, std::vector<std::string> args) {
  std::vector<std::string> env = cliEnvironment(root.path());
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  // The only read end is closed before the fork, so the child's first write to the pipe already
  // finds no reader, whatever the timing.
  close(out[0]);
  std::string errFile = root.file("stderr");
  args.insert(args.begin(), RAPCM_BIN);
  // These arrays point into the strings of args and env, which must not change from here until the
  // child has called execve. They are built before the fork, so the child has nothing left to
  // allocate.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so the command cannot reach the terminal the
    // tests were started from.
    setsid();
    dup2(out[1], 1);
    dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit leaves at once, without running the test program's
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  close(out[1]);
  CliResult r;
  r.status = cliWait(pid, 30000);
  r.err = cliReadFile(errFile);
  return r;
}

TEST_F(CliTest, AFailedWriteToStandardOutputFailsTheCommandAndAClosedPipeEndsItBySigpipe) {
  std::vector<std::string> env = cliEnvironment(root.path());
  // Each write to /dev/full fails with "no space left", which gives a failing standard output
  // without filling a disk. The shell is there only for the redirection and passes on rapcm's
  // status.
  CliResult r = cliRun({"/bin/sh", "-c", std::string(RAPCM_BIN) + " -d 3 list >/dev/full"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write to standard output: No space left on device"), std::string::npos) << r.err;
  // A reader that went away: what a filter does under set -o pipefail,
  // silently, and only once the embedded agent removed its socket.
  const std::vector<std::string> lines[] = {
      {"-d", "3", "help"}, {"--all", "list"}, {"-d", "3", "list"}, {"monitor"}, {"-d", "3", "--json", "resources"}};
  for (const std::vector<std::string>& args : lines) {
    SCOPED_TRACE(args.back());
    r = runIntoClosedPipe(root, args);
    // The status must show death by the signal: on Linux SIGPIPE is 13, so 141. An ordinary exit
    // with an error would not do, and neither would the -1 of a time-out, which matters for
    // monitor, since it has no end of its own.
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    // An embedded agent's socket must be gone although a signal ended the process, so the clean-up
    // has to come before the signal takes effect.
    EXPECT_FALSE(cliPathExists(root.file("agent")));
  }
}

TEST_F(CliTest, RuntimeRootIsCreatedPrivateAndAnUnsafeOneRefused) {
  std::string fresh = root.file("fresh");
  // The runtime root is a folder that does not exist yet, while the log stays in the test's own
  // root.
  std::vector<std::string> env = cliEnvironment(root.path(), fresh);
  CliResult r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Only the group's write bit matters here: the same folder was accepted with mode 0700 just
  // before.
  ASSERT_EQ(chmod(fresh.c_str(), 0770), 0);
  r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("writable by group or others"), std::string::npos) << r.err;

  // Another user's root, even a read-only one, would let that user plant
  // the agent socket. Giving it away takes root.
  if (geteuid() != 0) return;
  // Takes the group's write permission away again, so that the refusal below can only come from
  // the owner and not from the mode.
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
    // Held as a std::string because one text contains a NUL, at which a plain C string would end.
    // Its given length of 21 counts the 19 characters before the NUL, the NUL itself and the
    // newline.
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
    // Opening the stream empties the file, so nothing of the row before is left in it. Binary mode
    // writes the bytes as they are.
    std::ofstream(root.file("platform.state"), std::ios::binary) << c.text;
    CliResult r = rapcm({"-d", "3", "list"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("move it away to start afresh from the default platform"), std::string::npos) << r.err;
  }
  // That unlink succeeds shows that rapcm left the rejected file in place. With it gone, the
  // default platform must come up again, as the message promised.
  ASSERT_EQ(unlink(root.file("platform.state").c_str()), 0);
  EXPECT_EQ(rapcm({"-d", "3", "list"}).status, 0);
}

// What is typed at the question, and whether SB3 is unconfigured afterwards.
struct TerminalAnswer {
  const char* keys;
  bool unconfigured;
};

TEST_F(CliTest, PromptAnsweredAtTheTerminalReachesTheAgent) {
  // The "n" comes first because it leaves SB3 configured; after a "y" there would be nothing left
  // to ask about.
  for (TerminalAnswer a : {TerminalAnswer{"n\n", false}, TerminalAnswer{"y\n", true}}) {
    std::unique_ptr<CliPty> pty(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
    ASSERT_TRUE(pty->waitFor("[y/N] ")) << pty->screen();
    EXPECT_NE(pty->screen().find("SB3"), std::string::npos) << pty->screen();
    pty->type(a.keys);
    EXPECT_EQ(pty->finish(), a.unconfigured ? 0 : 3) << pty->screen();
    EXPECT_EQ(occupant("SB3"), a.unconfigured ? "unconfigured" : "configured") << a.keys;
  }
}

TEST_F(CliTest, CtrlCAtAPromptAnswersNo) { checkInterruptedPrompt(); }

// A second command must not lean on the first one's embedded agent, which
// goes away with it: it waits, says so, and then serves the root itself.
TEST_F(CliTest, SecondCommandWaitsForTheFirstOnesEmbeddedAgent) {
  // Left at its question, this command keeps its embedded agent alive, so the commands below find
  // the root taken for as long as the test wants.
  std::unique_ptr<CliPty> first(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  ASSERT_TRUE(first->waitFor("[y/N] ")) << first->screen();
  // It says what it waits for, and --wait bounds the wait.
  CliResult impatient = rapcm({"-d", "3", "--wait", "1", "list", "SB3"});
  // Status 4 is for giving up after the one second allowed. The list itself never ran, so standard
  // output is empty.
  EXPECT_EQ(impatient.status, 4) << impatient.err;
  EXPECT_NE(impatient.err.find("rapcm: waiting for rapcm unconfigure SB3, pid "), std::string::npos) << impatient.err;
  EXPECT_NE(impatient.err.find(", since "), std::string::npos) << impatient.err;
  EXPECT_NE(impatient.err.find("gave up waiting for rapcm unconfigure SB3"), std::string::npos) << impatient.err;
  EXPECT_EQ(impatient.out, "");
  std::unique_ptr<CliPty> second(rapcmOnPty({"-d", "3", "list", "SB3"}));
  // The message shows that the second command is really waiting before the first is answered;
  // without it the two might simply run one after the other.
  ASSERT_TRUE(second->waitFor("waiting for rapcm unconfigure SB3")) << second->screen();
  first->type("y\n");
  EXPECT_EQ(first->finish(), 0) << first->screen();
  EXPECT_EQ(second->finish(), 0) << second->screen();
  // The second command must read the state after the first one's change, not what held when it
  // began to wait.
  EXPECT_NE(second->screen().find("unconfigured"), std::string::npos) << second->screen();
}

// Bare help is rapcm's own, and the agent's help on a board is about
// that board.
TEST_F(CliTest, HelpWithoutADomainIsRapcmsOwnAndOnABoardIsThatBoards) {
  CliResult r = rapcm({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both ways of asking must give the same text, byte for byte.
  EXPECT_EQ(r.out, rapcm({"--help"}).out);
  EXPECT_EQ(r.out.rfind("Usage: rapcm", 0), 0u) << r.out;
  r = rapcm({"-d", "3", "help", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SB3 (CPU/memory board): receptacle connected, occupant configured; moves now: unconfigure\n");
  r = rapcm({"-d", "3", "help"});
  // With a domain but no board the text comes from the agent, and so speaks of the simulated
  // platform.
  EXPECT_NE(r.out.find("Simulated platform: boards SB0-SB17"), std::string::npos) << r.out;
}

// The HKB service takes board events one by one: a board it would refuse
// must stop the command before the first one moved.
TEST_F(CliTest, AssignAndUnassignCheckEveryBoardBeforeTheFirstEvent) {
  // In each row a board that cannot be moved stands behind one that could, so a command that
  // checked only as it went would already have moved the first.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string untouched;  // a board that must keep its owner
    bool inDomain;
  } cases[] = {
      {{"-d", "3", "assign", "SB9", "SB8"}, 5, "SB9", false},
      {{"-d", "3", "assign", "SB10", "SB9", "XB1"}, 5, "SB10", false},
      {{"-d", "3", "unassign", "SB4", "SB3"}, 1, "SB4", true},
      {{"-d", "3", "unassign", "SB4", "SB10"}, 5, "SB4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + c.args[4]);
    CliResult r = rapcm(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.untouched + ": not tried"), std::string::npos) << r.out;
    // The report alone is not enough: the list must also show that the first board kept its owner.
    EXPECT_EQ(listDomain3().count(c.untouched), c.inDomain ? 1u : 0u);
  }
  // A board already assigned: success, with the note a state change gives.
  ASSERT_EQ(rapcm({"-d", "3", "assign", "SB9"}).status, 0);
  CliResult again = rapcm({"-d", "3", "assign", "SB9"});
  EXPECT_EQ(again.status, 0) << again.err;
  // The note goes to standard error with status 0, and -q drops it.
  EXPECT_EQ(again.err, "rapcm: assign SB9: already assigned to domain D\n");
  EXPECT_EQ(rapcm({"-d", "3", "-q", "assign", "SB9"}).err, "");
}

TEST_F(CliTest, QuietSilencesAQuestionAnsweredByYesAndCtrlDEndsThePromptsLine) {
  CliResult r = rapcm({"-d", "3", "-q", "-y", "unconfigure", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(occupant("SB3"), "unconfigured");
  // Puts SB3 back to configured, so that the unconfigure below has something to ask about.
  r = rapcm({"-d", "3", "-y", "configure", "SB3"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::unique_ptr<CliPty> pty(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  ASSERT_TRUE(pty->waitFor("[y/N] ")) << pty->screen();
  // Ctrl-D on an empty line makes the terminal report end of input, which counts as no and gives
  // status 3.
  pty->type("\x04");
  EXPECT_EQ(pty->finish(), 3) << pty->screen();
  // The terminal turns a newline into "\r\n". Ctrl-D itself does not move the cursor, so rapcm
  // must end the prompt's line before its message.
  EXPECT_NE(pty->screen().find("[y/N] \r\nrapcm: unconfigure SB3: not confirmed"), std::string::npos) << pty->screen();
}

// Where a real agent is expected and none answers, the command fails and
// says what to start, instead of changing a simulated platform of its own.
TEST_F(CliTest, NoSimulatedPlatformWhereARealAgentIsExpectedUnlessAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;  // one more variable, or ""
    mode_t mode;      // of the root
    int status;
    std::string says;
  } cases[] = {
      {"asked by option", {"--agent=daemon"}, "", 0700, 6, "(--agent=daemon): start rapcm-agentd --root "},
      {"asked by environment", {}, "TAVO_AGENT=daemon", 0700, 6, "(TAVO_AGENT=daemon): start rapcm-agentd"},
      {"option over environment", {"--agent=embedded"}, "TAVO_AGENT=daemon", 0700, 0, ""},
      {"bad environment", {}, "TAVO_AGENT=sometimes", 0700, 2, "TAVO_AGENT='sometimes' is none of"},
      {"group-shared root", {}, "", 0750, 6, "(a root shared with group "},
      {"group-shared, asked for", {"--agent", "embedded"}, "", 0750, 0, ""},
      {"group-shared, by environment", {}, "TAVO_AGENT=embedded", 0750, 0, ""},
      {"private root", {}, "", 0700, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the mode in each row, as the row before may have left another one.
    ASSERT_EQ(chmod(root.path().c_str(), c.mode), 0);
    std::vector<std::string> env = cliEnvironment(root.path());
    // Added behind the inherited variables; cliEnvironment has dropped any TAVO_ setting of the
    // caller's, so the row's value is the only one.
    if (!c.env.empty()) env.push_back(c.env);
    std::vector<std::string> args = {RAPCM_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Copied before the command's words are added, so --version later runs with the same agent
    // option as the command it is compared with.
    std::vector<std::string> version = args;
    // SB4 is unconfigured from the start, so this succeeds in each row that gets an agent,
    // whatever the rows before it did.
    for (const char* a : {"-d", "3", "-y", "unconfigure", "SB4"}) args.push_back(a);
    CliResult r = cliRun(args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) continue;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The bad TAVO_AGENT value is a usage error with status 2; the checks below are for rows where
    // no agent was found.
    if (c.status != 6) continue;
    EXPECT_EQ(r.err.rfind("rapcm: no agent serves " + root.path(), 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // --version tells the same before anything is tried.
    version.push_back("--version");
    r = cliRun(version, env);
    EXPECT_NE(r.out.find("agent: none (exit 6): no agent serves"), std::string::npos) << r.out;
  }
  // Makes the root private again whatever the last row was, since a shared one would have the list
  // below refused with status 6.
  ASSERT_EQ(chmod(root.path().c_str(), 0700), 0);
  EXPECT_EQ(occupant("SB4"), "unconfigured");
}

// /run/tavo in a mount namespace of the test's own, where the user is root.
TEST_F(CliTest, TheSystemRootNeverGetsASimulatedPlatformByDefault) {
  // Tries the namespaces with a harmless command first, because a system may forbid them to
  // ordinary users; the test is then skipped, not failed.
  if (cliRun({"/usr/bin/unshare", "-Urm", "true"}, cliEnvironment(root.path())).status != 0)
    GTEST_SKIP() << "no user and mount namespaces here";
  // Without TAVO_RUNTIME_DIR rapcm falls back to the system's own root, which is what this test is
  // about.
  std::vector<std::string> env;
  for (const std::string& e : cliEnvironment(root.path()))
    if (e.rfind("TAVO_RUNTIME_DIR=", 0) != 0) env.push_back(e);
  // The tmpfs hides the real /run from the command, and only inside the new mount namespace, so a
  // daemon running on the host is neither found nor touched. What is given as before runs after
  // the mount and so prepares the empty /run.
  auto inNamespace = [&](const std::string& args, const std::string& before = "") {
    return cliRun({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                   "mount -t tmpfs tmpfs /run && " + before + std::string(RAPCM_BIN) + " " + args},
                  env);
  };
  const std::string says =
      "rapcm: no agent serves /run/tavo (the system's runtime root): start rapcm-agentd "
      "(systemctl start rapcm-agentd.socket)\n";
  // Missing, it is not made: the service makes it as it wants it.
  CliResult r = inNamespace("-d 3 -y unconfigure SB3; test ! -e /run/tavo");
  // The shell returns the status of the test command after the semicolon, so 0 means that
  // /run/tavo was not made. That rapcm itself failed shows in the message checked next.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, says);
  r = inNamespace("-d 3 -y unconfigure SB3", "mkdir -m 0700 /run/tavo && ");
  // A root of mode 0700 would get an embedded agent elsewhere, as the test above shows; at the
  // system's path the privacy of the folder is not enough.
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.err, says);
  r = inNamespace("--version");
  EXPECT_NE(r.out.find("agent: none (exit 6): no agent serves /run/tavo"), std::string::npos) << r.out;
  // Asking for the embedded agent by option lifts the refusal even here.
  r = inNamespace("--agent=embedded -d 3 -y unconfigure SB3");
  EXPECT_EQ(r.status, 0) << r.err;
}

// A monitor serves the root for other commands while it runs: --version
// says so, and other commands use it.
TEST_F(CliTest, VersionNamesTheMonitorThatServesTheRoot) {
  CliResult r = rapcm({"--version"});
  EXPECT_NE(r.out.find("agent: its own simulated platform (none serves " + root.path() + ")"), std::string::npos)
      << r.out;
  std::unique_ptr<CliPty> monitor(rapcmOnPty({"monitor"}));
  // By the time this line shows, the monitor must be serving the root; asking for the version
  // earlier could still find none.
  ASSERT_TRUE(monitor->waitFor("rapcm: monitoring all domains")) << monitor->screen();
  r = rapcm({"--version"});
  EXPECT_NE(r.out.find("agent: rapcm-monitor "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": its own simulated platform, while it runs"), std::string::npos) << r.out;
  // The wording from before the monitor started must be gone, not merely joined by the new one.
  EXPECT_EQ(r.out.find("none serves"), std::string::npos) << r.out;
}

}  // namespace
