// rapcm-agentd's metrics endpoint, read as Prometheus reads it: the page
// checked by promtool, scraped by a Prometheus server of the test's own on
// loopback, and held by scrapers that stall.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"
#include "tests/metrics_client.h"

namespace {

// What the kernel hands out as free now; whoever binds it next is told if
// someone else took it first.
uint16_t freePort() {
  // Leaving sin_port at 0 makes bind pick an unused port, and getsockname writes that choice back
  // into a. When either call fails the result stays 0.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The fenced block of the README's section "Watching the platform" whose
// first line is firstLine.
std::string readmeBlock(const std::string& firstLine) {
  // A README that can't be opened fails the first getline, so it ends in the empty string that
  // callers assert against.
  std::ifstream in(README_PATH);
  std::string line, block;
  bool section = false, inBlock = false, wanted = false;
  while (std::getline(in, line)) {
    // Each level-two heading decides anew, so the next one ends the section. A "### " heading
    // doesn't match the prefix and leaves the section running.
    if (line.rfind("## ", 0) == 0) section = line == "## Watching the platform";
    if (!section) continue;
    // Only the prefix counts, so an opening fence with a language after it toggles inBlock just as
    // a bare closing fence does.
    if (line.rfind("```", 0) == 0) {
      if (inBlock && wanted) return block;
      inBlock = !inBlock;
      block.clear();
      wanted = false;
      continue;
    }
    if (!inBlock) continue;
    // block is empty only at the first line after a fence, because each line adds at least its
    // newline. A later line equal to firstLine therefore can't select the block.
    if (block.empty() && !wanted) wanted = line == firstLine;
    block += line + "\n";
  }
  // Reached when the section or the block is absent, or when the wanted block's closing fence
  // never comes.
  return "";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a tool or server started next reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Single quotes keep the shell from expanding the arguments, so neither they nor the input path
// may contain a single quote. With exec the shell is replaced and the status is promtool's own.
// The input file becomes standard input, which is where "check metrics" reads the page from.
CliResult promtool(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  std::string line = "exec " PROMTOOL_BIN;
  for (const auto& a : args) line += " '" + a + "'";
  return cliRun({"/bin/sh", "-c", line + " <'" + input + "'"}, cliEnvironment("/nonexistent"));
}

// A Prometheus server on loopback with a folder of its own: its config,
// its rules, its data and its log.
class Prometheus {
 public:
  Prometheus(const std::string& dir, const std::string& config) : dir_(dir) {
    port_ = freePort();
    // Written before the fork, since the server reads its configuration as soon as it starts.
    writeFile(dir + "/prometheus.yml", config);
    const std::string log = dir + "/prometheus.log";
    std::vector<std::string> argv = {PROMETHEUS_BIN, "--config.file=" + dir + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=info"};
    // execv takes a null-terminated array of mutable pointers. They point into the strings of
    // argv, which must stay unchanged until the child has called execv.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A session of its own keeps a terminal's interrupt from reaching the server, so it is the
      // destructor that ends it.
      setsid();
      int devnull = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(devnull, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(args[0], args.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers that the
      // child copied from the test process.
      _exit(127);
    }
  }
  // SIGTERM gives the server up to 30 seconds to shut down; after that SIGKILL ends it and the
  // second wait collects it. A failed fork leaves pid_ at -1, which must never reach kill, where
  // it would address every process the user may signal.
  ~Prometheus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (cliWait(pid_, kMetricsWaitMs) == -1) {
        kill(pid_, SIGKILL);
        cliWait(pid_, kMetricsWaitMs);
      }
    }
  }
  // The sentence is Prometheus's own, logged at info level, so this wait depends on the
  // --log.level given in the constructor.
  bool waitReady() { return cliWaitForText(log(), "Server is ready to receive web requests.", kMetricsWaitMs); }
  std::string log() const { return dir_ + "/prometheus.log"; }
  std::string logText() const { return cliReadFile(log()); }
  uint16_t port() const { return port_; }

  // The API's answer to an instant query, parsed; null when none came.
  nlohmann::json query(const std::string& promql) {
    // Percent-encodes all but letters, digits and three marks, so that braces, quotes and spaces
    // survive in the request line: '{' is 0x7B and becomes "%7B". The unsigned type keeps isalnum
    // defined and the hex at two digits for bytes above 127.
    std::string encoded;
    for (unsigned char c : promql) {
      if (isalnum(c) || c == '_' || c == '.' || c == '-')
        encoded += char(c);
      else {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    HttpReply r = http(port_, "GET", "/api/v1/query?query=" + encoded);
    if (r.status != 200) return nullptr;
    // With exceptions off, malformed JSON gives a discarded value instead of throwing. It is not
    // an object, so the polling in found simply asks again.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class MetricsTest : public CliTest {
 protected:
  // Port 0 lets the kernel choose, so tests never compete for a fixed port; metricsPort then reads
  // the choice from the daemon's messages. EXPECT is used because gtest's ASSERT macros can't
  // return from a function with a result.
  std::unique_ptr<CliDaemon> startDaemon(const std::string& at = "127.0.0.1:0") {
    std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, root.path(), {"--metrics", at}));
    EXPECT_TRUE(d->waitReady()) << d->errText();
    return d;
  }
};

TEST_F(MetricsTest, PageIsValidExpositionAndFollowsTheBoards) {
  std::unique_ptr<CliDaemon> d = startDaemon();
  const uint16_t port = metricsPort(*d);
  ASSERT_NE(port, 0) << d->errText();
  // Both requests must finish before the page is read: one success and one refusal give the counts
  // of 1, 1 and 2 checked below.
  ASSERT_EQ(rapcm({"-d", "3", "-y", "configure", "SB4"}).status, 0);
  ASSERT_EQ(rapcm({"-d", "3", "-y", "configure", "SB6"}).status, 1);  // the receptacle is empty
  HttpReply page = http(port, "GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  writeFile(root.file("page.txt"), page.body);
  CliResult check = promtool({"check", "metrics"}, root.file("page.txt"));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string& b = page.body;
  EXPECT_NE(b.find("tavo_board_info{domain=\"D\",ap_id=\"SB4\",type=\"CPU\",receptacle=\"connected\","
                   "occupant=\"configured\",condition=\"ok\",busy=\"false\"} 1\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("condition=\"failing\""), std::string::npos);  // SB7 of the default platform
  // The newline after the value is part of the match, so a count of 10 would not pass for 1.
  EXPECT_NE(b.find("tavo_requests_total{operation=\"configure\",result=\"ok\"} 1\n"), std::string::npos) << b;
  EXPECT_NE(b.find("tavo_requests_total{operation=\"configure\",result=\"insufficient_condition\"} 1\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("tavo_request_duration_seconds_count{operation=\"configure\"} 2\n"), std::string::npos) << b;
  EXPECT_NE(b.find("tavo_sessions_free{domain=\"D\"}"), std::string::npos);
  EXPECT_NE(b.find("tavo_build_info{version=\""), std::string::npos);
  // The leading newline and trailing space match the sample itself, not the HELP or TYPE lines
  // that also carry the name.
  EXPECT_NE(b.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(b.find("tavo_connections_accepted_total{kind=\"agent\"}"), std::string::npos);

  // Only the page is served, and only to be read.
  EXPECT_EQ(http(port, "GET", "/").status, 404);
  EXPECT_EQ(http(port, "POST", "/metrics").status, 405);
}

TEST_F(MetricsTest, PrometheusScrapesTheDaemonWithTheReadmesConfigAndRules) {
  const std::string config = readmeBlock("# prometheus.yml");
  const std::string rules = readmeBlock("# tavo.rules.yml");
  ASSERT_FALSE(config.empty());
  ASSERT_FALSE(rules.empty());
  const std::string dir = root.file("prometheus");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  writeFile(dir + "/tavo.rules.yml", rules);
  CliResult check = promtool({"check", "rules", dir + "/tavo.rules.yml"});
  ASSERT_EQ(check.status, 0) << check.out << check.err;

  std::unique_ptr<CliDaemon> d = startDaemon();
  const uint16_t port = metricsPort(*d);
  ASSERT_NE(port, 0) << d->errText();
  // The README's configuration as it stands, but scraping often and this
  // daemon's port.
  std::string ours =
      std::regex_replace(config, std::regex("scrape_interval: 15s"), "scrape_interval: 1s\n  evaluation_interval: 1s");
  // regex_replace returns its input unchanged when nothing matches, so these edits depend on the
  // README's exact spelling of the interval, the rules file and the port.
  ours = std::regex_replace(ours, std::regex("tavo\\.rules\\.yml"), dir + "/tavo.rules.yml");
  ours = std::regex_replace(ours, std::regex("127\\.0\\.0\\.1:9464"), "127.0.0.1:" + std::to_string(port));
  writeFile(dir + "/check.yml", ours);
  check = promtool({"check", "config", dir + "/check.yml"});
  ASSERT_EQ(check.status, 0) << check.out << check.err;

  // Configured before Prometheus starts, so even the first scrape sees the board's new state and a
  // count of 1.
  ASSERT_EQ(rapcm({"-d", "3", "-y", "configure", "SB4"}).status, 0);
  Prometheus prometheus(dir, ours);
  ASSERT_TRUE(prometheus.waitReady()) << prometheus.logText();

  // Prometheus tells of no finished scrape, so its API is asked again until
  // the board's new state shows or the deadline passes.
  auto found = [&](const std::string& promql) {
    const int64_t deadline = nowMs() + 60000;
    nlohmann::json r;
    do {
      r = prometheus.query(promql);
      // is_object comes first because value() throws on anything but an object, such as the null
      // of a failed request.
      if (r.is_object() && r.value("status", "") == "success" && !r["data"]["result"].empty()) return r;
      pollfd none = {-1, 0, 0};
      // poll ignores a negative descriptor, so this is a plain 200 ms pause.
      poll(&none, 1, 200);
    } while (nowMs() < deadline);
    // After the deadline this is the last answer, perhaps null or without results, so each caller
    // checks it before use.
    return r;
  };
  nlohmann::json sb4 = found("tavo_board_info{ap_id=\"SB4\"}");
  ASSERT_TRUE(sb4.is_object()) << prometheus.logText();
  ASSERT_EQ(sb4["data"]["result"].size(), 1u) << sb4.dump();
  const nlohmann::json& metric = sb4["data"]["result"][0]["metric"];
  EXPECT_EQ(metric.value("occupant", ""), "configured") << sb4.dump();
  EXPECT_EQ(metric.value("domain", ""), "D");
  // The page has no job label; Prometheus adds it from the job name in the README's configuration.
  EXPECT_EQ(metric.value("job", ""), "tavo");

  nlohmann::json configured = found("tavo_requests_total{operation=\"configure\",result=\"ok\"}");
  ASSERT_FALSE(configured["data"]["result"].empty()) << configured.dump();
  // A sample is a pair of time stamp and value, and the API sends the value as a string.
  EXPECT_EQ(configured["data"]["result"][0]["value"][1], "1");

  // The README's alert matches the default platform's failing board.
  std::string failing = rules.substr(rules.find("expr: ") + 6);
  // Takes the rest of the line after the first "expr: ", so that rule's expression has to stand on
  // one line.
  failing = failing.substr(0, failing.find('\n'));
  nlohmann::json alerting = found(failing);
  ASSERT_FALSE(alerting["data"]["result"].empty()) << alerting.dump();
  EXPECT_EQ(alerting["data"]["result"][0]["metric"].value("ap_id", ""), "SB7");
  // The query above proves only that the expression matches; this shows that the server loaded the
  // rule file itself.
  HttpReply loaded = http(prometheus.port(), "GET", "/api/v1/rules");
  EXPECT_NE(loaded.body.find("TavoBoardFailing"), std::string::npos) << loaded.body;
}

TEST_F(MetricsTest, StalledScrapersHoldNeitherTheAgentNorOtherScrapes) {
  std::unique_ptr<CliDaemon> d = startDaemon();
  const uint16_t port = metricsPort(*d);
  ASSERT_NE(port, 0) << d->errText();
  std::vector<int> stalled;
  // Half a request each, never finished.
  for (int i = 0; i < 32; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const char half[] = "GET /metr";
    // The 9 characters go out without the terminating null and without a line end, so the request
    // stays incomplete.
    ASSERT_EQ(send(fd, half, sizeof half - 1, MSG_NOSIGNAL), ssize_t(sizeof half - 1));
    stalled.push_back(fd);
  }
  // Whole requests whose answers are never read, on the smallest buffer.
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Linux raises 1 to its own minimum. Set before connect, so that the connection starts with
    // the small window.
    int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // The results are ignored: the case needs answers left unread, not all four requests accepted.
    for (int j = 0; j < 4; ++j) send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // All 40 connections are still open here and must stay so until the page has been read.
  EXPECT_EQ(rapcm({"-d", "3", "-y", "configure", "SB4"}).status, 0);
  // Waits 10 seconds instead of the usual 30; a scrape held up longer returns status -1 and fails.
  HttpReply page = http(port, "GET", "/metrics", 10000);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("tavo_requests_total{operation=\"configure\",result=\"ok\"} 1\n"), std::string::npos);
  for (int fd : stalled) close(fd);
  EXPECT_EQ(d->stop(SIGTERM), 0) << d->errText();
}

TEST_F(MetricsTest, AddressesOtherThanNumericHostAndPortAreRefused) {
  struct Case {
    const char* at;
    const char* says;
  };
  const Case cases[] = {
      {"localhost:9464", "'localhost' is not a numeric IPv4 or IPv6 address"},
      {"127.0.0.1", "'127.0.0.1' has no port number"},
      {"127.0.0.1:70000", "'127.0.0.1:70000' has no port number"},
      {"[::1]9464", "'[::1]9464' is not [ADDR]:PORT"},
      {"9464x", "'9464x' has no port number"},
  };
  for (const Case& c : cases) {
    // cliRun needs the daemon to end by itself, which it does with status 2 when it refuses the
    // address. 70000, for one, is above the highest port, 65535.
    CliResult r = cliRun({RAPCM_AGENTD_BIN, "--root", root.path(), "--metrics", c.at}, cliEnvironment(root.path()));
    EXPECT_EQ(r.status, 2) << c.at;
    EXPECT_NE(r.err.find(std::string("--metrics: ") + c.says), std::string::npos) << c.at << ": " << r.err;
  }
  // Without the option (and without TAVO_METRICS) nothing listens.
  std::unique_ptr<CliDaemon> d(new CliDaemon(RAPCM_AGENTD_BIN, root.path()));
  ASSERT_TRUE(d->waitReady()) << d->errText();
  EXPECT_EQ(metricsPort(*d), 0);
  // Stricter than the port check: the daemon's messages may not mention metrics at all.
  EXPECT_EQ(d->errText().find("metrics"), std::string::npos) << d->errText();
}

}  // namespace
