// The state file of the simulated platform: text form, refusal of corrupt
// files, atomic replacement, and read-modify-write across processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sim/SimPlatform.h"
#include "tests/sim_fixture.h"
#include "tests/support/LogCapture.h"

using namespace tavo;

namespace {

// A file that is missing or can't be opened reads as an empty string, the same as an empty file,
// so tests that care whether a file exists ask access() instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream closes when the function returns, so the text is on file
// before the caller's next step. The open follows symbolic links.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The default text with one line replaced (line 0 is the header).
std::string withLine(size_t index, const std::string& line) {
  // The status time 100 matches the one written in the replacement rows below, so a row differs
  // from the default text only in what its case is about.
  std::istringstream in(simFormatState(SimState::defaults(100)));
  std::string out, l;
  for (size_t i = 0; std::getline(in, l); ++i) {
    if (i == index) l = line;
    // An empty replacement drops the line altogether: withLine(2, "") gives a text without SB0's
    // row. Empty lines elsewhere are kept, and an index past the end changes nothing.
    if (!l.empty() || i != index) out += l + "\n";
  }
  return out;
}

constexpr size_t kFirstBoardLine = 2;  // after the header and the column comment

using SimStateFile = SimRoot;

TEST(SimModel, DefaultPlatformAndTextRoundTrip) {
  SimState s = SimState::defaults(1234);
  const SimBoard* sb3 = s.find("SB3");
  ASSERT_NE(sb3, nullptr);
  EXPECT_EQ(sb3->domain, kD);
  EXPECT_TRUE(sb3->configured());
  EXPECT_EQ(s.find("SB4")->receptacle, SimReceptacle::Connected);
  EXPECT_FALSE(s.find("SB4")->configured());
  EXPECT_EQ(s.find("SB6")->receptacle, SimReceptacle::Empty);
  EXPECT_EQ(s.find("SB7")->condition, SimCondition::Failing);
  EXPECT_EQ(s.find("IO0")->domain, 0);
  EXPECT_EQ(s.find("SB9")->domain, SIM_NO_DOMAIN);
  EXPECT_EQ(s.find("SB18"), nullptr);

  // Every field survives, busy marks included.
  s.find("SB4")->busyPid = 4242;
  // Too large for 32 bits, so a field or parser of that width would not bring it back.
  s.find("IO17")->statusTime = 9876543210;
  std::string text = simFormatState(s);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("tavo-sim-platform 1\n", 0), 0u);
  SimState back;
  Status status;
  ASSERT_TRUE((status = simParseState(text, back)).ok()) << status.message();
  // Comparing the two texts covers each field that is written, but a field left out of the text
  // would go unnoticed; the direct look at busyPid below closes that gap for the mark.
  EXPECT_EQ(simFormatState(back), text);
  EXPECT_EQ(back.find("SB4")->busyPid, 4242);
}

TEST(SimModel, CorruptTextsAreRefusedNamingTheLine) {
  struct Case {
    // A std::string, because two cases carry a NUL byte and are built with an explicit length: 40
    // is 35 characters up to "100", the NUL and "junk". Built from a plain literal, the text would
    // end at the NUL and pass as a good row.
    std::string text;
    std::string needle;
  } cases[] = {
      {"", "empty file"},
      {"something else\n", "line 1: not a platform state file"},
      {withLine(0, "tavo-sim-platform 2"), "unsupported version 2"},
      {withLine(kFirstBoardLine, ""), "board SB0 missing"},
      {withLine(kFirstBoardLine + 1, "SB0 A connected configured ok - 100"), "line 4: board SB0 listed twice"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok -"), "line 3: expected 7 fields"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok - 100 x"), "expected 7 fields"},
      {withLine(kFirstBoardLine, "SB0 S connected configured ok - 100"), "bad domain 'S'"},
      {withLine(kFirstBoardLine, "SB0 A plugged configured ok - 100"), "bad receptacle state"},
      {withLine(kFirstBoardLine, "SB0 A connected configured great - 100"), "bad condition"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok -5 100"), "bad busy pid"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok - 1e9"), "bad status time"},
      {withLine(kFirstBoardLine, "SB0 A disconnected configured ok - 100"), "configured but not connected"},
      {withLine(kFirstBoardLine, "SB0 - connected configured ok - 100"), "configured but unassigned"},
      {withLine(kFirstBoardLine, "SB01 A connected configured ok - 100"), "unknown board 'SB01'"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok - 99999999999999999999"), "bad status time"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok - 99999999999999999999999"), "bad status time"},
      {withLine(kFirstBoardLine, "SB0 A connected configured ok 99999999999999999999 100"), "bad busy pid"},
      {withLine(kFirstBoardLine, std::string("SB0 A connected configured ok - 100\0junk", 40)),
       "line 3: NUL byte in the line"},
      {withLine(kFirstBoardLine, std::string("# note\0", 7)), "line 3: NUL byte"},
  };
  for (const Case& c : cases) {
    SimState s;
    Status status;
    EXPECT_FALSE((status = simParseState(c.text, s)).ok()) << c.needle;
    // The needle may be any part of the message, so a case can pin the line number, the reason or
    // both.
    EXPECT_NE(status.message().find(c.needle), std::string::npos)
        << "why: " << status.message() << "\nexpected: " << c.needle;
  }
}

// Digit runs compare as numbers, so SB2 comes before SB10, and the known prefixes rank SB, IO, EX
// rather than alphabetically. Null sorts before any name and equals null. The last case has runs
// of 20 and 21 digits, both beyond 64 bits, so they can't be compared by converting them to an
// integer. Results must be exactly -1, 0 or 1.
TEST(SimModel, NaturalOrderOfNames) {
  struct Case {
    const char* a;
    const char* b;
    int expect;
  } cases[] = {
      {"SB2", "SB10", -1},
      {"SB17", "IO0", -1},
      {"IO2", "IO10", -1},
      {"IO10", "IO2", 1},
      {"SB3", "SB3", 0},
      {nullptr, "SB0", -1},
      {"SB0", nullptr, 1},
      {nullptr, nullptr, 0},
      {"IO17", "EX0", -1},
      {"EX2", "EX10", -1},
      {"X2", "X10", -1},
      {"AB", "AB1", -1},
      {"X99999999999999999999", "X100000000000000000000", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simApIdCompare(c.a, c.b), c.expect) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
}

TEST_F(SimStateFile, MissingFileIsTheDefaultAndUpdatesPersist) {
  SimState now = state();
  // Times are set to 0 on both sides, so that the comparison covers everything except when the
  // default state was made.
  for (SimBoard& b : now.boards) b.statusTime = 0;
  EXPECT_EQ(simFormatState(now), simFormatState(SimState::defaults(0)));
  EXPECT_NE(access(platform_.statePath().c_str(), F_OK), 0) << "a read must not write";
  Status status;
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                s.find("SB9")->domain = kD;
                return true;
              })).ok());
  // A second user of the same root sees the change.
  SimPlatform other(root_);
  SimState s;
  ASSERT_TRUE((status = other.read(s)).ok()) << status.message();
  EXPECT_EQ(s.find("SB9")->domain, kD);
  // A change that declines to save leaves the file as it was.
  std::string before = slurp(platform_.statePath());
  // Returning false is a choice and not an error: update() still reports ok, but the change to SB9
  // is dropped.
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                s.find("SB9")->domain = 0;
                return false;
              })).ok());
  EXPECT_EQ(slurp(platform_.statePath()), before);
}

TEST_F(SimStateFile, CorruptFileIsRefusedAndKept) {
  const std::string garbage = "tavo-sim-platform 1\nSB0 A connected configured ok\n";
  spit(platform_.statePath(), garbage);
  LogCapture log;
  SimState s;
  Status status;
  EXPECT_FALSE((status = platform_.read(s)).ok());
  EXPECT_NE(status.message().find("corrupt platform state"), std::string::npos) << status.message();
  EXPECT_NE(status.message().find("line 2"), std::string::npos) << status.message();
  // The change must not even run on a state that could not be parsed; otherwise returning true
  // would save over the evidence.
  bool called = false;
  EXPECT_FALSE((status = platform_.update([&](SimState&) {
                 called = true;
                 return true;
               })).ok());
  EXPECT_FALSE(called);
  // Startup doesn't fall back to the defaults either: it fails with EBADMSG and leaves the file
  // for someone to look at.
  EXPECT_EQ((status = platform_.init()).code(), EBADMSG);
  EXPECT_EQ(slurp(platform_.statePath()), garbage);
  EXPECT_TRUE(log.contains("corrupt platform state"));

  // The agent reports it instead of working on a reset platform.
  SimAgent agent(platform_);
  FakeCall call(kD);
  std::vector<rapcm_list_data> list;
  EXPECT_EQ(agent.list_ext(call, AgentApIds{}, {}, {}, 0, list), RAPCM_ERROR);
  EXPECT_NE(call.errorText.find("corrupt platform state"), std::string::npos) << call.errorText;
}

TEST_F(SimStateFile, StaleTemporaryFileIsIgnoredAndReplaced) {
  Status status;
  ASSERT_EQ((status = platform_.init()).code(), 0) << status.message();
  std::string before = slurp(platform_.statePath());
  // What a writer that died halfway leaves behind. Readers look only at platform.state, so this
  // text must not affect them.
  spit(root_ + "/platform.state.tmp", "half a sta");
  EXPECT_EQ(simFormatState(state()), before);
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                s.find("SB9")->domain = kD;
                return true;
              })).ok())
      << status.message();
  EXPECT_EQ(board("SB9").domain, kD);
  // The rename moves the temporary file onto the state file, so after a successful update nothing
  // is left under the temporary name.
  EXPECT_NE(access((root_ + "/platform.state.tmp").c_str(), F_OK), 0);
}

// A writer that dies after writing the new state but before the rename.
TEST_F(SimStateFile, CrashBeforeRenameLeavesTheOldState) {
  Status status;
  ASSERT_EQ((status = platform_.init()).code(), 0) << status.message();
  std::string before = slurp(platform_.statePath());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the hook exists only in the child and the parent's later updates run
    // normally. _exit skips destructors and exit handlers, so the child doesn't tear down the
    // fixture it shares with the parent.
    simPlatformSetBeforeRenameHook([] { _exit(0); });
    (void)platform_.update([](SimState& s) {
      s.find("SB9")->domain = kD;
      return true;
    });
    _exit(1);  // the hook should have ended the process
  }
  int exit = 0;
  ASSERT_EQ(waitpid(pid, &exit, 0), pid);
  // Status 0 proves that the hook was reached; 1 would mean that update() returned without ending
  // the process.
  ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);

  EXPECT_EQ(slurp(platform_.statePath()), before);
  EXPECT_EQ(board("SB9").domain, SIM_NO_DOMAIN);
  SimState written;
  // The leftover parses as a complete state with the change in it, which shows that the text was
  // fully written before the rename was due.
  ASSERT_TRUE((status = simParseState(slurp(root_ + "/platform.state.tmp"), written)).ok()) << status.message();
  EXPECT_EQ(written.find("SB9")->domain, kD);
  // The dead writer's lock went with it.
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                s.find("SB10")->domain = kD;
                return true;
              })).ok());
  EXPECT_EQ(board("SB10").domain, kD);
  // The later update started from the state file and not from the leftover, so the dead writer's
  // change to SB9 does not come back with it.
  EXPECT_EQ(board("SB9").domain, SIM_NO_DOMAIN);
}

// Only the server marks boards, so a mark found when it starts is stale,
// even one with its own pid (a restarted container's first process) or the
// pid of a live process.
TEST_F(SimStateFile, BusyMarksFromBeforeTheServerStartedAreDropped) {
  setBoard("SB4", kD, SimReceptacle::Connected, SimOccupant::Unconfigured, SimCondition::Ok, getpid());
  setBoard("SB5", kD, SimReceptacle::Disconnected, SimOccupant::Unconfigured, SimCondition::Ok, getppid());
  // Makes sure the mark really was stored; without it the checks after init() could pass on a
  // board that was never busy.
  EXPECT_TRUE(board("SB4").busy());
  Status status;
  ASSERT_EQ((status = platform_.init()).code(), 0) << status.message();
  EXPECT_FALSE(board("SB4").busy());
  EXPECT_FALSE(board("SB5").busy());
  // The spaces make this match the pid only as a whole field. The status time ends its row, so an
  // equal number there has no space after it and doesn't count.
  EXPECT_EQ(slurp(platform_.statePath()).find(" " + std::to_string(getpid()) + " "), std::string::npos);
}

// Files planted at the state's paths are neither written through nor
// waited on; the state stays as it was.
TEST_F(SimStateFile, PlantedLinksAndFifosAreRefused) {
  Status status;
  ASSERT_EQ((status = platform_.init()).code(), 0) << status.message();
  const std::string victim = root_ + "/victim";
  spit(victim, "precious\n");
  const std::string temp = root_ + "/platform.state.tmp";
  // Opening the temporary name in the ordinary way would follow the link and overwrite the victim.
  // The update has to succeed all the same, with the victim's text intact.
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                s.find("SB9")->domain = kD;
                return true;
              })).ok())
      << status.message();
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_EQ(board("SB9").domain, kD);

  const std::string fifoRoot = root_ + "/fifo";
  ASSERT_EQ(mkdir(fifoRoot.c_str(), 0700), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, and here none ever does.
  ASSERT_EQ(mkfifo((fifoRoot + "/platform.state").c_str(), 0600), 0);
  SimPlatform fifo(fifoRoot);
  SimState s;
  EXPECT_FALSE((status = fifo.read(s)).ok());  // a hang here is the fault
  EXPECT_NE(status.message().find("not a regular file"), std::string::npos) << status.message();
  EXPECT_EQ((status = fifo.init()).code(), EINVAL);
}

// Processes incrementing one counter through read-modify-write: with the
// lock each increment lands; without it they would overwrite each other.
TEST_F(SimStateFile, ConcurrentProcessesLoseNoUpdate) {
  Status status;
  ASSERT_TRUE((status = platform_.update([](SimState& s) {
                // Counting starts from a known 0, so the final value is the number of increments
                // that landed.
                s.find("SB0")->statusTime = 0;
                return true;
              })).ok());
  constexpr int kProcesses = 3;
  constexpr int kIncrements = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child works through a SimPlatform of its own, as separate programs on one root would.
      SimPlatform mine(root_);
      for (int i = 0; i < kIncrements; ++i) {
        Status saved = mine.update([](SimState& s) {
          // If two processes both read 5 and both saved 6, one increment would be lost and the
          // total would fall short.
          ++s.find("SB0")->statusTime;
          return true;
        });
        // A failed assertion in a child would not reach the parent's test result, so failure
        // travels as the exit status. Leaving through _exit also keeps the child from going on
        // with the fork loop.
        if (!saved.ok()) _exit(2);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // All children must have ended before the counter is read, or increments still under way would
  // be missed.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 3 processes with 60 increments each make 180.
  EXPECT_EQ(board("SB0").statusTime, kProcesses * kIncrements);
}

}  // namespace
