// rapcm against rapcm-agentd running as a separate process on the same
// runtime root.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "plugin/platform/KelvoEvent.h"
#include "tests/cli_fixture.h"

namespace {

class CliDaemonTest : public CliTest {
 protected:
  std::unique_ptr<CliDaemon> startDaemon() {
    std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, root.path()));
    EXPECT_TRUE(d->waitReady()) << d->errText();
    return d;
  }
  // Rendezvous pipes attached in domain D so far; each session has its own.
  int rendezvousCount() {
    int n = 0;
    DIR* dir = opendir(root.file("domain_D").c_str());
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
      std::string name(e->d_name);
      if (name.rfind("callback_", 0) == 0 && name.find_first_not_of("0123456789", 9) == std::string::npos) ++n;
    }
    closedir(dir);
    return n;
  }
};

// A connection to the socket at path; -1 when nothing takes it within ms.
int connectWithin(const std::string& path, int ms, bool wait = true) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A local stream socket waits for room in the backlog this long.
  timeval limit = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(CliDaemonTest, DescriptorFloodLeavesTheDaemonServing) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  rlimit normal;
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &normal), 0) << strerror(errno);
  rlimit low = {40, normal.rlim_max};  // the soft limit alone, so it can be put back
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    int fd = connectWithin(root.file("agent"), 0, false);
    if (fd >= 0) flood.push_back(fd);
  }
  ASSERT_GT(flood.size(), 40u);
  // Out of descriptors, the daemon tells a newcomer at once instead of
  // leaving it queued until the flood ends.
  int late = connectWithin(root.file("agent"), 10000);
  ASSERT_GE(late, 0);
  pollfd p = {late, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  close(late);
  // Descriptors come back: the flood's connections close at the daemon's
  // own pace, so the limit is what tells them apart from a dead acceptor.
  // A board event's poster came and went meanwhile: the HKB door was out
  // of descriptors too.
  close(connectWithin(root.file("hkb_door"), 10000));
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &normal, nullptr), 0) << strerror(errno);
  for (int fd : flood) close(fd);

  CliResult r = rapcm({"-d", "3", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Every listener serves its next client, the first one included.
  r = rapcm({"-d", "3", "assign", "SB9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(daemon->errText().find("Too many open files"), std::string::npos) << daemon->errText();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

// A stopped daemon: the poster of a board event (as the plug-in posts it,
// with its 56 s time-out) gives up within its bound, and the event it gave
// up on is not acted upon once the daemon goes on.
TEST_F(CliDaemonTest, BoardEventToAStoppedDaemonGivesUpInTimeAndNeverTakesEffect) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  KelvoSendEvent sender(root.file("hkb_door").c_str(), 56, nullptr);
  KelvoEventFrame frame;
  frame.setEventCode(0);
  frame.setEventSource(KelvoEventFrame::SOURCE_BOARD_CONFIG);
  frame.setPriorityLevel(KelvoEventFrame::PRIORITY_NORMAL);
  ASSERT_EQ(frame.setEventText("3:SB9"), 0);
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  int rc = sender.sendIt(frame);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
  EXPECT_EQ(rc, KELVO_SEND_TIMEOUT);
  EXPECT_GE(waited, std::chrono::seconds(KelvoSendEvent::kWaitBoundSeconds - 1));
  EXPECT_LT(waited, std::chrono::seconds(KelvoSendEvent::kWaitBoundSeconds + 5));
  EXPECT_TRUE(cliWaitForText(root.file("log"), "\"3:SB9\" posted by uid " + std::to_string(getuid()), 20000));
  EXPECT_NE(cliReadFile(root.file("log")).find("not acted upon: its poster stopped waiting"), std::string::npos);
  EXPECT_EQ(listDomain3().count("SB9"), 0u);
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

// Members' stalled long frames: what the daemon holds for them is what the
// frame budget counts, so its memory stays within the budget and the
// allowance of the first 64 KiB of each connection.
TEST_F(CliDaemonTest, StalledFramesHoldNoMoreMemoryThanTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is no part of the daemon's figure";
#endif
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  const size_t frame = size_t(1) << 20 | size_t(1) << 17;  // 1.125 MiB
  const std::vector<char> part(frame - 4096, 'x');
  std::vector<int> stalled;
  for (int i = 0; i < 256; ++i) {
    int fd = connectWithin(root.file("agent"), 10000);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    uint32_t len = htonl(uint32_t(frame));
    ASSERT_EQ(tavoWriteAll(fd, &len, sizeof len), 0);
    // Refused ones (past the budget) are closed; their writes fail.
    timeval limit = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    tavoWriteAll(fd, part.data(), part.size());
  }
  std::string status = cliReadFile("/proc/" + std::to_string(daemon->pid()) + "/status");
  size_t at = status.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  const size_t rssKiB = std::stoul(status.substr(at + 6));
  const size_t budgetKiB = size_t(256) << 10, allowanceKiB = 256 * 64 + (size_t(64) << 10);
  EXPECT_LE(rssKiB, budgetKiB + allowanceKiB) << rssKiB;
  for (int fd : stalled) close(fd);
  CliResult r = rapcm({"-d", "3", "list", "SB3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

// With its standard output closed, rapcm's progress must not go into the
// socket that took descriptor 1: it fails as a closed output should.
TEST_F(CliDaemonTest, ClosedStandardOutputIsAWriteErrorNotTheAgentsSocket) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  CliResult r = cliRun({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", RAPCM_BIN, "-d", "3", "-y", "configure", "SB4"},
                       cliEnvironment(root.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write to standard output: Bad file descriptor"), std::string::npos) << r.err;
  EXPECT_EQ(occupant("SB4"), "configured");
  EXPECT_EQ(cliReadFile(root.file("log")).find("malformed"), std::string::npos) << cliReadFile(root.file("log"));
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

// Started with descriptors 0 and 2 closed, the daemon takes them on
// /dev/null before anything else: its sockets and files get numbers of
// their own, and what it writes to stderr goes nowhere.
TEST_F(CliDaemonTest, DaemonStartedWithClosedStandardStreamsKeepsThemOffItsSockets) {
  CliDaemon daemon(RAPCM_AGENTD_BIN, root.path(), {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 0<&- 2>&-"});
  ASSERT_TRUE(daemon.waitReady()) << daemon.errText();
  for (int fd : {0, 2}) {
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  CliResult r = rapcm({"-d", "3", "-y", "configure", "SB4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST_F(CliDaemonTest, ServesCommandsAndStopsCleanlyOnSigterm) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  CliResult r = rapcm({"-d", "3", "-y", "configure", "SB4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occupant("SB4"), "configured");
  r = rapcm({"-d", "3", "unconfigure", "SB3"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
  EXPECT_EQ(occupant("SB3"), "configured");
  r = rapcm({"-d", "3", "assign", "SB9"});  // through the daemon's HKB door
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDomain3().count("SB9"), 1u);
  r = rapcm({"--all", "-H", "--columns", "ap_id,domain", "list", "SB9", "SB10", "SB8"});  // every domain's agent
  EXPECT_EQ(r.out, "SB9   D\nSB10  -\nSB8   F\n") << r.err;
  r = rapcm({"-d", "3", "--json", "resources", "SB4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["attachment_points"].size(), 1u) << r.out;
  // The daemon, not an embedded agent, served them: its socket outlives them.
  EXPECT_TRUE(cliPathExists(root.file("agent")));

  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
  EXPECT_FALSE(cliPathExists(root.file("agent")));
  EXPECT_FALSE(cliPathExists(root.file("hkb_door")));
  EXPECT_TRUE(cliPathExists(root.file("platform.state")));
}

TEST_F(CliDaemonTest, CtrlCAtAPromptAnswersNo) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  checkInterruptedPrompt();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

TEST_F(CliDaemonTest, EveryFailureHasItsExitStatusAndOneClearLine) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  checkCommandTable();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

TEST_F(CliDaemonTest, MonitorFollowsOtherCommandsAndAStalledSubscriberBlocksNoOne) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  checkMonitor();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

TEST_F(CliDaemonTest, SecondDaemonOnTheSameRootRefusesAndLeavesTheFirstServing) {
  std::unique_ptr<CliDaemon> first = startDaemon();
  CliDaemon second(RAPCM_AGENTD_BIN, root.path());
  EXPECT_FALSE(second.waitReady());
  EXPECT_EQ(second.stop(SIGKILL), 1);
  EXPECT_NE(second.errText().find("not starting another"), std::string::npos) << second.errText();
  CliResult r = rapcm({"-d", "3", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first->stop(SIGINT), 0) << first->errText();
}

TEST_F(CliDaemonTest, TwoCommandsAtOnceOnOneDomainGetSeparateSessions) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  std::unique_ptr<CliPty> a(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  std::unique_ptr<CliPty> b(rapcmOnPty({"-d", "D", "disconnect", "SB4"}));
  // Both wait in their prompts, so both sessions are open at the same time.
  ASSERT_TRUE(a->waitFor("[y/N] ")) << a->screen();
  ASSERT_TRUE(b->waitFor("[y/N] ")) << b->screen();
  EXPECT_EQ(rendezvousCount(), 2);
  b->type("y\n");
  EXPECT_EQ(b->finish(), 0) << b->screen();
  a->type("y\n");
  EXPECT_EQ(a->finish(), 0) << a->screen();
  EXPECT_EQ(occupant("SB3"), "unconfigured");
  EXPECT_EQ(receptacle("SB4"), "disconnected");
}

TEST_F(CliDaemonTest, StateSurvivesADaemonKilledMidRequest) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  ASSERT_EQ(rapcm({"-d", "3", "-y", "configure", "SB4"}).status, 0);
  std::unique_ptr<CliPty> pending(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
  ASSERT_TRUE(pending->waitFor("[y/N] ")) << pending->screen();
  EXPECT_EQ(daemon->stop(SIGKILL), 128 + SIGKILL);
  // The question ends with the agent, without an answer.
  EXPECT_EQ(pending->finish(), 6) << pending->screen();
  EXPECT_NE(pending->screen().find("went away; not waiting for the answer"), std::string::npos) << pending->screen();
  EXPECT_NE(pending->screen().find("the connection to the configuration agent was lost"), std::string::npos)
      << pending->screen();
  // The command's own two lines, without the wire's diagnostics between.
  EXPECT_EQ(pending->screen().find("error sending message"), std::string::npos) << pending->screen();

  // The killed daemon's socket file is stale, not live: a new one starts.
  std::unique_ptr<CliDaemon> again = startDaemon();
  EXPECT_EQ(occupant("SB4"), "configured");
  EXPECT_EQ(occupant("SB3"), "configured");
  EXPECT_EQ(again->stop(SIGTERM), 0) << again->errText();
}

// A root rapcm-agentd served keeps expecting it: once it stopped, or was
// killed, a command fails and says what to start instead of changing a
// simulated platform of its own; asked for, that one still serves.
TEST_F(CliDaemonTest, RootTheDaemonServedNeverFallsBackOnASimulatedPlatform) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<CliDaemon> daemon = startDaemon();
    CliResult r = rapcm({"--version"});
    EXPECT_NE(r.out.find("agent: rapcm-agentd " + std::to_string(daemon->pid()) + " (simulated platform)"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(rapcm({"-d", "3", "list"}).status, 0);
    daemon->stop(sig);

    r = rapcm({"-d", "3", "-y", "unconfigure", "SB3"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rapcm: no agent serves " + root.path() +
                         " (rapcm-agentd served it (simulated platform)): start rapcm-agentd --root " + root.path() +
                         ", or give --agent=embedded for a simulated platform of this command's own\n");
    r = rapcm({"--version"});
    EXPECT_NE(r.out.find("agent: none (exit 6): no agent serves " + root.path()), std::string::npos) << r.out;
    r = rapcm({"--json", "-d", "3", "list"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["code"], 6) << r.out;
    r = rapcm({"--agent=embedded", "-d", "3", "list", "SB3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" configured "), std::string::npos) << r.out;
  }
}

// While the daemon serves, --agent=embedded cannot serve the root too.
TEST_F(CliDaemonTest, EmbeddedAgentRefusedWhereTheDaemonServes) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  CliResult r = rapcm({"--agent=embedded", "-d", "3", "list"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("--agent=embedded needs a root nobody else serves"), std::string::npos) << r.err;
  EXPECT_EQ(rapcm({"--agent=daemon", "-d", "3", "list"}).status, 0);
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
}

// Its log says which operation ran and how it ended, in words.
TEST_F(CliDaemonTest, LogNamesOperationsAndResults) {
  std::unique_ptr<CliDaemon> daemon = startDaemon();
  ASSERT_EQ(rapcm({"-d", "3", "-y", "configure", "SB4"}).status, 0);
  EXPECT_EQ(rapcm({"-d", "3", "configure", "SB6"}).status, 1);
  ASSERT_EQ(rapcm({"-d", "3", "assign", "SB9"}).status, 0);
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->errText();
  std::string log = daemon->errText() + cliReadFile(root.file("log"));
  EXPECT_NE(log.find("domain D: configure SB4 requested by uid "), std::string::npos) << log;
  EXPECT_NE(log.find("): done"), std::string::npos) << log;
  EXPECT_NE(log.find("domain D: configure SB6 requested by uid "), std::string::npos) << log;
  EXPECT_NE(log.find("): refused (not possible in the present state)"), std::string::npos) << log;
  EXPECT_NE(log.find("HKB service: assign \"3:SB9\" posted by uid "), std::string::npos) << log;
  EXPECT_EQ(log.find("change_state"), std::string::npos) << log;
  EXPECT_EQ(log.find("reply 0"), std::string::npos) << log;
}

}  // namespace
