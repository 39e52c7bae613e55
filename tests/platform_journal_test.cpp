// Where the logging facility sends its messages when it chooses for itself:
// native journal entries (received on a journal socket of the test's own,
// in a mount namespace where it stands at the journal's path), and lines
// with a time stamp in a TAVO_LOG file. The destination is chosen once per
// process, so each case logs in a child of its own.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoLog.h>
#include "plugin/platform/TavoJournal.h"
#include "plugin/platform/TavoSocket.h"

namespace {

constexpr int kSkip = 77;

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: FIELD=value lines, or
// FIELD, a newline, a 64-bit little-endian length and the value.
Entry parseEntry(const std::string& d) {
  Entry e;
  size_t i = 0;
  while (i < d.size()) {
    size_t nl = d.find('\n', i);
    std::string line = d.substr(i, nl - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      e[line.substr(0, eq)] = line.substr(eq + 1);
      i = nl + 1;
    } else {
      uint64_t len = 0;
      memcpy(&len, d.data() + nl + 1, 8);
      e[line] = d.substr(nl + 9, len);
      i = nl + 9 + len + 1;
    }
  }
  return e;
}

// Runs logSome in a child whose /run is a fresh tmpfs holding a journal
// socket of ours, after setting env; the entries the child's logging sent.
std::vector<Entry> journalEntriesOf(const std::vector<std::pair<const char*, std::string>>& env, void (*logSome)(),
                                    int& status) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      _exit(kSkip);
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t len;
    if (!tavoUnixAddress("/run/systemd/journal/socket", addr, len) ||
        bind(journal, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      _exit(1);
    for (const auto& v : env) setenv(v.first, v.second.c_str(), 1);
    logSome();
    // Each entry went out before its log call returned: all are queued.
    static char buf[1 << 16];
    ssize_t n;
    while ((n = recv(journal, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      uint32_t size = uint32_t(n);
      if (write(out[1], &size, sizeof size) != ssize_t(sizeof size) || write(out[1], buf, size_t(n)) != n) _exit(1);
    }
    _exit(0);
  }
  close(out[1]);
  std::vector<Entry> entries;
  uint32_t size;
  while (read(out[0], &size, sizeof size) == ssize_t(sizeof size)) {
    std::string d(size, '\0');
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(out[0], &d[got], size - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    entries.push_back(parseEntry(d));
  }
  close(out[0]);
  waitpid(pid, &status, 0);
  status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return entries;
}

// The two sites' lines, counted from here.
constexpr int kFailureLine = __LINE__ + 4, kTraceLine = kFailureLine + 2;

void logAFailureInDomainDAndATrace() {
  tavoJournalSetDomain(3);
  TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE, "/run/tavo/agent: No such file or directory\nsecond line");
  tavoJournalSetDomain(-1);
  TAVO_LOG(TAVO_CLASS_TRACE, 0, "trace %d", 5);
}

TEST(Journal, NativeEntriesCarryTheStructuredFields) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The stream a systemd service's stderr is: its device and inode.
  struct stat st;
  ASSERT_EQ(fstat(2, &st), 0);
  std::string stderrStream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, std::string>> env;
  } cases[] = {
      {"TAVO_LOG=journal", {{"TAVO_LOG", "journal"}}},
      {"stderr is the journal", {{"TAVO_LOG", "stderr"}, {"JOURNAL_STREAM", stderrStream}}},
  };
  for (const Case& c : cases) {
    int status;
    std::vector<Entry> entries = journalEntriesOf(c.env, logAFailureInDomainDAndATrace, status);
    if (status == kSkip) GTEST_SKIP() << "the kernel refused a mount namespace";
    ASSERT_EQ(status, 0) << c.why;
    ASSERT_EQ(entries.size(), 2u) << c.why;
    Entry& failure = entries[0];
    EXPECT_EQ(failure["MESSAGE"],
              "the configuration agent is not reachable: /run/tavo/agent: No such file or directory\nsecond line");
    EXPECT_EQ(failure["PRIORITY"], "3");
    EXPECT_EQ(failure["CODE_FILE"], "platform_journal_test.cpp");
    EXPECT_EQ(failure["CODE_LINE"], std::to_string(kFailureLine));
    EXPECT_EQ(failure["MESSAGE_ID"], tavoJournalMessageId(TAVO_AGENT_UNREACHABLE));
    EXPECT_EQ(failure["TAVO_MESSAGE"], "TAVO_AGENT_UNREACHABLE");
    EXPECT_EQ(failure["TAVO_DOMAIN"], "D");
    Entry& trace = entries[1];
    EXPECT_EQ(trace["MESSAGE"], "trace 5");
    EXPECT_EQ(trace["PRIORITY"], "6");
    EXPECT_EQ(trace["CODE_LINE"], std::to_string(kTraceLine));
    // No catalogue message, no domain: no fields for them.
    EXPECT_EQ(trace.count("MESSAGE_ID"), 0u);
    EXPECT_EQ(trace.count("TAVO_DOMAIN"), 0u);
  }
}

TEST(Journal, StderrThatIsNotTheJournalGetsLines) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  int status;
  // A stale JOURNAL_STREAM, inherited from a service by a child whose
  // stderr went elsewhere.
  std::vector<Entry> entries = journalEntriesOf(
      {{"TAVO_LOG", "stderr"}, {"JOURNAL_STREAM", "1:1"}},
      [] {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "x");
      },
      status);
  if (status == kSkip) GTEST_SKIP() << "the kernel refused a mount namespace";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(entries.empty());
}

TEST(Journal, EveryCatalogueMessageIsExplainedInTheJournalCatalogue) {
  std::ifstream in(TAVO_JOURNAL_CATALOG);
  ASSERT_TRUE(in) << TAVO_JOURNAL_CATALOG;
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> subjects;  // MESSAGE_ID -> Subject
  std::regex entry("-- ([0-9a-f]{32})\\nSubject: ([^\\n]*)\\n");
  std::string all = text.str();
  for (std::sregex_iterator it(all.begin(), all.end(), entry), end; it != end; ++it) subjects[(*it)[1]] = (*it)[2];
  size_t messages = 0;
#define TAVO_MSG(name, value, catalogueText) \
  ++messages;                                \
  EXPECT_EQ(subjects.count(tavoJournalMessageId(name)), 1u) << #name << " has no catalogue entry";
#include <tavo/TavoMessages.def>
#undef TAVO_MSG
  EXPECT_EQ(subjects.size(), messages) << "catalogue entries for messages that do not exist";
}

}  // namespace

TEST(LogFile, LinesCarryATimeStamp) {
  char path[] = "/tmp/tavo-log-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TAVO_LOG", path, 1);
    TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "stamped");
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  unlink(path);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} \S+\[\d+\] )"
                                                R"(platform_journal_test:\d+: invalid parameter: stamped)")))
      << line;
}
