// The remote agent: a host relay and a platform in two processes on
// loopback, over mutually authenticated TLS.

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>
#include "agent/AgentServer.h"
#include "agent/AgentSubscription.h"
#include "plugin/platform/AgentProtocol.h"
#include "remote/RemoteHello.h"
#include "remote/RemoteHost.h"
#include "remote/RemoteListener.h"
#include "remote/RemoteNet.h"
#include "remote/RemoteProtocol.h"
#include "remote/TlsLink.h"
#include "tests/remote_fixture.h"
#include "tests/rsrc_info_fixture.h"

using namespace tavo;

namespace {

// Stands for the calling program. Both routines get a pointer to it as their application data,
// append each text in the order it arrives, and run the hooks below. The default answer of 1 says
// yes; a test that wants the operation refused sets 0.
struct Callbacks {
  std::vector<std::string> confirms, messages;
  int answer = 1;
  // Runs inside the first confirm / message, standing for what happens to
  // the platform while the caller answers.
  std::function<void()> onConfirm, onMessage;
};

int confirmRoutine(void* app, const char* text) {
  auto* c = static_cast<Callbacks*>(app);
  c->confirms.push_back(text ? text : "(null)");
  // The exchange empties the hook before running it, so it fires for the first confirm only. The
  // answer is returned after the hook, so a hook that sleeps, kills or stops something does so
  // while the platform is still waiting.
  if (c->onConfirm) std::exchange(c->onConfirm, nullptr)();
  return c->answer;
}

int messageRoutine(void* app, const char* text) {
  auto* c = static_cast<Callbacks*>(app);
  c->messages.push_back(text ? text : "(null)");
  // One shot as well: an unconfigure sends two messages, and without the exchange the hook would
  // run again for the second.
  if (c->onMessage) std::exchange(c->onMessage, nullptr)();
  return 0;
}

// Acts on one attachment point of domain 3. err starts as null, so it can be freed whether or not
// a text came back; a missing text and an empty one both reach the test as "".
rapcm_err_t changeState(rapcm_cmd_t cmd, const char* apId, Callbacks& c, std::string* error = nullptr) {
  rapcm_confirm conf = {confirmRoutine, &c};
  rapcm_msg msg = {messageRoutine, &c};
  char* ids[] = {const_cast<char*>(apId)};
  char* err = nullptr;
  rapcm_err_t rc = rapcm_change_state(3, cmd, RAPCM_BOARD_ID_LOGICAL, 1, ids, nullptr, &conf, &msg, &err, 0, 0, 0);
  if (error) *error = err ? err : "";
  free(err);
  return rc;
}

// Ap_Id -> occupant state of domain 3, through the relay; empty on failure.
std::map<std::string, int> occupants(int* status = nullptr) {
  // With list null and n zero beforehand, a failed call gives an empty map. Looking up an absent
  // Ap_Id with [] yields 0 rather than an error, so tests about presence use count() instead.
  rapcm_list_data* list = nullptr;
  int n = 0;
  int rc = rapcm_list_ext(3, RAPCM_BOARD_ID_LOGICAL, 0, nullptr, &list, &n, nullptr, nullptr, nullptr, 0);
  if (status) *status = rc;
  std::map<std::string, int> out;
  for (int i = 0; i < n; ++i) out[list[i].ap_log_id] = list[i].ap_o_state;
  free(list);
  return out;
}

// Passes null for the options, both callback records and the error text, so it suits functions
// that need no confirmation.
int privateFunc(const char* function, const char* apId) {
  char* ids[] = {const_cast<char*>(apId)};
  return rapcm_private_func(3, function, RAPCM_BOARD_ID_LOGICAL, 1, ids, nullptr, nullptr, nullptr, nullptr, 0);
}

// The temporary stream is closed at the end of the statement, so the text is complete on disk
// before a daemon started afterwards reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The arguments go through a shell, so paths in them must hold no spaces or shell characters. Only
// the first line of output is kept. "subject=CN=x" becomes "CN=x", while a fingerprint line keeps
// its label; both are returned in a form the allow list takes.
std::string certLine(const std::string& args) {
  CliResult r = cliRun({"/bin/sh", "-c", "openssl x509 -noout " + args}, cliEnvironment("/tmp"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line = r.out.substr(0, r.out.find('\n'));
  return line.rfind("subject=", 0) == 0 ? line.substr(8) : line;
}

TEST_F(RemoteTest, ChangeStateRelaysTheConfirmAndBothMessagesAndTheAnswer) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  Callbacks c;
  ASSERT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), RAPCM_OK) << hostLog();
  ASSERT_EQ(c.confirms.size(), 1u);
  EXPECT_NE(c.confirms[0].find("Unconfigure SB3"), std::string::npos) << c.confirms[0];
  EXPECT_NE(c.confirms[0].find("in domain D?"), std::string::npos) << c.confirms[0];
  // Comparing whole vectors pins order and number together: a message lost, doubled or swapped on
  // its way through the relay fails here.
  EXPECT_EQ(c.messages, (std::vector<std::string>{"SB3: unconfiguring", "SB3: unconfigured"}));
  // Read by a separate list request, so it shows the state the platform holds and not just what
  // the call returned.
  EXPECT_EQ(occupants()["SB3"], RAPCM_STAT_UNCONFIGURED);

  // A "no" travels back as well, and the error text with the result.
  Callbacks no;
  no.answer = 0;
  std::string error;
  ASSERT_EQ(changeState(RAPCM_CMD_DISCONNECT, "SB3", no, &error), RAPCM_NACK);
  EXPECT_EQ(error, "SB3: disconnect not confirmed");
  // The refusal comes before the first message, so nothing may have been reported as under way.
  EXPECT_TRUE(no.messages.empty());
}

// A person slower than the platform agent's keepalive interval: the
// keepalives the agent sends meanwhile are not its answer.
TEST_F(RemoteTest, ConfirmLongerThanTheAgentsKeepaliveIntervalIsAnswered) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  Callbacks c;
  c.onConfirm = [] {
    // Six fifths of the interval guarantees that one whole interval passes during the wait: 5000
    // ms would give 6000 ms. Multiplying before dividing keeps the integer arithmetic from
    // rounding the factor down to 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(AGENT_KEEPALIVE_INTERVAL_MS * 6 / 5));  // thinking
  };
  ASSERT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), RAPCM_OK) << hostLog();
  EXPECT_EQ(occupants()["SB3"], RAPCM_STAT_UNCONFIGURED);
}

TEST_F(RemoteTest, AssignUnassignAndResourcesReachTheRemotePlatform) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  ASSERT_EQ(privateFunc("assign", "SB9"), 0) << hostLog();
  EXPECT_EQ(occupants().count("SB9"), 1u);
  EXPECT_NE(platformLog().find("SB9 assigned to domain D"), std::string::npos) << platformLog();
  ASSERT_EQ(privateFunc("unassign", "SB9"), 0) << hostLog();
  EXPECT_EQ(occupants().count("SB9"), 0u);

  char* ids[] = {const_cast<char*>("SB3"), const_cast<char*>("IO3")};
  ri_hdl_t* tree = nullptr;
  ASSERT_EQ(ri_init(3, 2, ids, 0, &tree), 0) << hostLog();
  int aps = 0;
  for (ri_ap_t* ap = ri_ap_next(tree, nullptr); ap; ap = ri_ap_next(tree, ap)) ++aps;
  EXPECT_EQ(aps, 2);
  ri_fini(tree);

  // rapcm says which agent it reaches, and the state of its link.
  CliResult r = cliRun({RAPCM_BIN, "--version"}, cliEnvironment(hostRoot.path()));
  EXPECT_NE(r.out.find("agent: rapcm-agentd " + std::to_string(host->pid()) +
                       " (relay to 127.0.0.1:" + std::to_string(port) + ", platform reachable)"),
            std::string::npos)
      << r.out;
  r = cliRun({RAPCM_BIN, "--version"}, cliEnvironment(platformRoot.path()));
  EXPECT_NE(r.out.find(" (simulated platform)"), std::string::npos) << r.out;
}

// A platform whose agent answers ri_init with a tree of 10,000 devices over
// 18 attachment points, one client each, and refuses every session of
// domain 5: a child process of the test (made before any thread), serving
// until the test ends.
class BigTreeAgent : public AgentHandlerBase {
 public:
  // A result other than 0 refuses the session, so for domain 5 no operation follows.
  int sessionRequest(const AgentSession& s, const std::string&) override {
    return s.domain == 5 ? TAVO_AGENT_SESSIONS_EXHAUSTED : 0;
  }
  int ri_init(AgentRequest&, const AgentApIds&, int, std::vector<char>& packed) override {
    using namespace ri_fixture;
    // Three lists (cpu, memory, io) for each of 18 attachment points make 54, and device i goes to
    // list i % 54. Device 100 lands in list 46, the second list of SB15, since 46 = 3 * 15 + 1.
    // The first ten lists hold 186 devices and the others 185.
    std::vector<std::vector<ri_dev_t*>> lists(18 * 3);
    for (int i = 0; i < kDevices; ++i)
      lists[i % lists.size()].push_back(dev("dev" + std::to_string(i), {client("c" + std::to_string(i), false)}));
    std::vector<ri_ap_t*> aps;
    for (int a = 0; a < 18; ++a)
      aps.push_back(ap("SB" + std::to_string(a), lists[3 * a], lists[3 * a + 1], lists[3 * a + 2]));
    auto* h = static_cast<ri_hdl_t*>(calloc(1, sizeof(ri_hdl_t)));
    h->aps = chain(aps);
    char* buf = nullptr;
    size_t size = 0;
    int rc = ri_pack(h, &buf, &size);
    // The packed buffer stands apart from the tree, so the tree can go first. packed is filled on
    // success only, and buf is still freed here because assign makes a copy of it.
    ri_fini(h);
    if (rc == 0) packed.assign(buf, buf + size);
    free(buf);
    return rc;
  }
  static constexpr int kDevices = 10000;
};

// The port it listens on, or 0; the child ends when done is closed.
unsigned startBigTreePlatform(const std::string& root, const TlsFiles& files, int& done) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    tavoSetRuntimeDir(root);
    for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) mkdir(TAVO_DOMAINS[d], 0700);
    BigTreeAgent agent;
    AgentServer server(agent);
    TlsContext tls(TlsContext::SERVER, files);
    RemoteListener listener(tls, RemoteLimits(), server);
    unsigned port = server.start().ok() && tls.load().ok() && listener.start("127.0.0.1", 0).ok() ? listener.port() : 0;
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(stop[0], &c, 1) < 0 && errno == EINTR) {
    }
    listener.stop();
    server.stop();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  done = stop[1];
  unsigned port = 0;
  if (pid < 0 || read(ready[0], &port, sizeof port) != sizeof port) port = 0;
  close(ready[0]);
  return port;
}

TEST_F(RemoteTest, RiInitOfTenThousandDevicesThroughTheRelay) {
  TlsFiles files = tlsFiles("platform");
  int done = -1;
  port = startBigTreePlatform(platformRoot.path(), files, done);
  ASSERT_NE(port, 0u);
  auto host = startHost();
  ASSERT_TRUE(host);
  ri_hdl_t* tree = nullptr;
  // The platform's refusal of the session reaches the caller unchanged,
  // and the link it came on serves the next session.
  EXPECT_EQ(ri_init(5, 0, nullptr, 0, &tree), TAVO_AGENT_SESSIONS_EXHAUSTED);
  ASSERT_EQ(ri_init(3, 0, nullptr, 0, &tree), 0) << hostLog();
  EXPECT_EQ(hostLog().find("lost"), std::string::npos) << hostLog();
  int aps = 0, devices = 0;
  for (ri_ap_t* ap = ri_ap_next(tree, nullptr); ap; ap = ri_ap_next(tree, ap)) {
    ++aps;
    for (auto next : {ri_cpu_next, ri_mem_next, ri_io_next})
      for (ri_dev_t* d = next(ap, nullptr); d; d = next(ap, d)) ++devices;
  }
  ri_fini(tree);
  EXPECT_EQ(aps, 18);
  EXPECT_EQ(devices, BigTreeAgent::kDevices);
  close(done);
}

// Each refused set-up: the host's request finds no agent, the log says why
// in one line, and the platform serves nothing.
TEST_F(RemoteTest, RefusedAtTheHandshake) {
  // The list names other.crt alone. The host's certificate therefore passes the check against the
  // CA and is turned away by the list, which is the case wanted below.
  writeFile(cert("allow-other"), certLine("-fingerprint -sha256 -in " + cert("other.crt")) + "\n");
  // One row for each fault, with the extra daemon arguments that bring it about. The platform
  // judges the host's certificate, so its log holds the reason in the first four rows; the host
  // judges the platform's name, so the last row is looked up in the host's log.
  struct Case {
    const char* what;
    std::vector<std::string> platformExtra;
    const char* hostCert;
    std::vector<std::string> hostExtra;
    bool platformSays;  // else the host's log says it
    const char* reason;
  } cases[] = {
      {"certificate of another CA", {}, "other", {}, true, "unable to get local issuer certificate"},
      {"expired certificate", {}, "expired", {}, true, "certificate has expired"},
      {"revoked certificate", {"--tls-crl", cert("crl.pem")}, "revoked", {}, true, "certificate revoked"},
      {"subject not allowed", {"--tls-allow", cert("allow-other")}, "host", {}, true, "certificate rejected"},
      {"wrong server name", {}, "host", {"--tls-server-name", "platform.example"}, false, "hostname mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto platform = startPlatform(k.platformExtra);
    auto host = startHost(k.hostCert, k.hostExtra);
    ASSERT_TRUE(platform && host);
    int status = 0;
    EXPECT_TRUE(occupants(&status).empty());
    EXPECT_EQ(status, TAVO_AGENT_UNREACHABLE);
    const std::string log = k.platformSays ? platformRoot.file("log") : hostRoot.file("log");
    // The refusal is logged by another process and may be written after the request has already
    // returned, hence the wait.
    EXPECT_TRUE(cliWaitForText(log, k.reason)) << cliReadFile(log);
    if (k.platformSays) {
      EXPECT_NE(platformLog().find("remote agent: refused 127.0.0.1:"), std::string::npos);
    }
    EXPECT_EQ(platformLog().find("callback_"), std::string::npos) << "a session was served";
    host->stop(SIGTERM);
    platform->stop(SIGTERM);
    // Both daemons are stopped before their logs are removed. Left in place, the lines of this row
    // could satisfy the checks of the next one.
    unlink(platformRoot.file("log").c_str());
    unlink(hostRoot.file("log").c_str());
  }
}

TEST_F(RemoteTest, AllowListTakesSubjectsAndFingerprints) {
  // The name format is given because openssl prints subjects in a different form by default, and
  // the allow list has to match the text.
  std::string subject = certLine("-subject -nameopt RFC2253 -in " + cert("host.crt"));
  std::string fingerprint = certLine("-fingerprint -sha256 -in " + cert("host.crt"));
  for (const std::string& line : {subject, fingerprint}) {
    SCOPED_TRACE(line);
    // Rewritten on each round, before the platform starts, so the subject and the fingerprint must
    // each be enough alone. The first line checks that comments are skipped.
    writeFile(cert("allow"), "# hosts\n" + line + "\n");
    auto platform = startPlatform({"--tls-allow", cert("allow")});
    auto host = startHost();
    ASSERT_TRUE(platform && host);
    // Starting from -1 means that a 0 afterwards can only have come from the call.
    int status = -1;
    EXPECT_EQ(occupants(&status).count("SB3"), 1u);
    EXPECT_EQ(status, 0) << platformLog();
  }
}

TEST_F(RemoteTest, PlainTcpClientIsRefusedAndTheNextHostServed) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  int fd = remoteConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, request, sizeof request - 1), ssize_t(sizeof request - 1));
  // The platform closes it: the read ends, with nothing served.
  pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  close(fd);
  EXPECT_TRUE(cliWaitForText(platformRoot.file("log"), "remote agent: refused 127.0.0.1:")) << platformLog();
  int status = -1;
  EXPECT_EQ(occupants(&status).count("SB3"), 1u);
  EXPECT_EQ(status, 0);
}

TEST_F(RemoteTest, PlatformKilledInsideACallbackEndsTheCallWithConnectionLost) {
  for (bool inConfirm : {true, false}) {
    SCOPED_TRACE(inConfirm ? "mid-confirm" : "mid-message");
    auto platform = startPlatform();
    auto host = startHost();
    ASSERT_TRUE(platform && host);
    Callbacks c;
    pid_t pid = platform->pid();
    (inConfirm ? c.onConfirm : c.onMessage) = [pid] { kill(pid, SIGKILL); };
    EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, inConfirm ? "SB3" : "IO3", c), TAVO_AGENT_CONNECTION_LOST);
    EXPECT_NE(hostLog().find("the connection to the configuration agent was lost"), std::string::npos) << hostLog();
    platform->stop(SIGKILL);
    // Back on the same port, the next request reconnects.
    platform = startPlatform();
    ASSERT_TRUE(platform);
    int status = -1;
    EXPECT_EQ(occupants(&status).count("SB3"), 1u);
    EXPECT_EQ(status, 0) << hostLog();
  }
}

// The bound a caller waits after a fault: three keepalive intervals, one
// handshake allowance, and slack for a loaded machine.
constexpr auto kFaultBound =
    std::chrono::milliseconds(3 * RemoteTest::kKeepaliveMs + remoteHandshakeMs(RemoteTest::kKeepaliveMs) + 1500);

TEST_F(RemoteTest, SilentPlatformFailsWithinTheKeepaliveBoundAndServesOnceBack) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  Callbacks c;
  pid_t pid = platform->pid();
  // A stopped process keeps its connections open but says nothing, as a
  // network that drops every packet. Answered only once every thread has
  // stopped: one still running could carry the operation to its end.
  bool stopped = false;
  c.onConfirm = [pid, &stopped] {
    int st = 0;
    stopped = kill(pid, SIGSTOP) == 0 && waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), TAVO_AGENT_CONNECTION_LOST);
  auto took = std::chrono::steady_clock::now() - start;
  // Three silent intervals, then one handshake allowance for the link
  // that would ask again, and some slack for a loaded machine.
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, kFaultBound) << hostLog();
  EXPECT_NE(hostLog().find("nothing heard for"), std::string::npos) << hostLog();
  kill(pid, SIGCONT);
  int status = -1;
  occupants(&status);
  EXPECT_EQ(status, 0) << hostLog();
}

// As above, with the two daemons in network namespaces of their own and the
// packets between them dropped by the network itself.
TEST_F(RemoteTest, DroppedNetworkFailsWithinTheKeepaliveBoundAndRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the loopback case covers silence";
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << ns.why();
  platformAddress = kNetnsPlatformAddress;
  platformWrap = ns.inPlatform();
  hostWrap = ns.inHost();
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  int status = -1;
  EXPECT_EQ(occupants(&status).count("SB3"), 1u);
  ASSERT_EQ(status, 0) << hostLog();
  if (!ns.drop(true)) GTEST_SKIP() << "nftables cannot filter here: " << ns.why();
  ASSERT_TRUE(ns.drop(false));
  Callbacks c;
  bool dropped = false;
  std::chrono::steady_clock::time_point fault;
  c.onConfirm = [&] {
    dropped = ns.drop(true);
    fault = std::chrono::steady_clock::now();
  };
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), TAVO_AGENT_CONNECTION_LOST);
  EXPECT_LT(std::chrono::steady_clock::now() - fault, kFaultBound) << hostLog();
  EXPECT_TRUE(dropped);
  EXPECT_NE(hostLog().find("nothing heard for"), std::string::npos) << hostLog();
  ASSERT_TRUE(ns.drop(false));
  EXPECT_EQ(occupants(&status).count("SB3"), 1u);
  EXPECT_EQ(status, 0) << hostLog();
}

// The fault of a request run twice, as it was seen: the network drops
// everything mid-request and heals while the host asks again. The platform
// runs the operation once, and the caller gets that run's result.
TEST_F(RemoteTest, PartitionHealedWhileTheHostAsksAgainRunsTheRequestOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the scripted platform covers the host's side";
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here: " << ns.why();
  platformAddress = kNetnsPlatformAddress;
  platformWrap = ns.inPlatform();
  hostWrap = ns.inHost();
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  if (!ns.drop(true)) GTEST_SKIP() << "nftables cannot filter here: " << ns.why();
  ASSERT_TRUE(ns.drop(false));
  Callbacks c;
  std::future<bool> healed;
  c.onConfirm = [&] {
    ASSERT_TRUE(ns.drop(true));
    healed = std::async(std::launch::async, [&] {
      bool asked = cliWaitForText(hostRoot.file("log"), "asking again on a new link", 20000);
      return ns.drop(false) && asked;
    });
  };
  rapcm_err_t rc = changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c);
  ASSERT_TRUE(healed.valid());
  EXPECT_TRUE(healed.get()) << hostLog();
  EXPECT_NE(rc, TAVO_AGENT_CONNECTION_LOST) << hostLog();
  std::string log = platformLog();
  size_t runs = 0;
  for (size_t i = 0; (i = log.find(" SB3 requested by host", i)) != std::string::npos; ++i) ++runs;
  EXPECT_EQ(runs, 1u) << log;
  EXPECT_NE(log.find("asked again: answered with the first run's reply"), std::string::npos) << log;
}

// Entries of a /proc/self folder: descriptors or threads.
int entries(const char* dir) {
  // A folder that cannot be opened counts as 0. For /proc/self/fd the count includes the
  // descriptor opendir itself holds, the same on each call, so only the difference between two
  // counts means anything.
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The relay in this process: after a platform killed mid-confirm and a
// request that reconnects, stopping it leaves exactly the descriptors and
// threads of a relay that saw no fault.
TEST_F(RemoteTest, RelayLeavesNoDescriptorOrThreadBehindAfterAFault) {
  auto platform = startPlatform();
  ASSERT_TRUE(platform);
  TlsFiles files = tlsFiles("host");
  TlsContext tls(TlsContext::CLIENT, files);
  Status loaded = tls.load();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  RemoteTarget target;
  target.host = target.serverName = "127.0.0.1";
  target.port = port;
  target.keepaliveMs = kKeepaliveMs;
  target.handshakeMs = 10000;
  signal(SIGPIPE, SIG_IGN);
  RemoteHost host(tls, target);
  int status = -1;
  auto counts = [] { return std::make_pair(entries("/proc/self/fd"), entries("/proc/self/task")); };

  // A run without fault, so that whatever starts once per process has.
  Status started = host.start();
  ASSERT_TRUE(started.ok()) << started.message();
  occupants(&status);
  ASSERT_EQ(status, 0);
  host.stop();
  auto before = counts();

  started = host.start();
  ASSERT_TRUE(started.ok()) << started.message();
  Callbacks c;
  pid_t pid = platform->pid();
  c.onConfirm = [pid] { kill(pid, SIGKILL); };
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), TAVO_AGENT_CONNECTION_LOST);
  platform->stop(SIGKILL);
  platform = startPlatform();
  ASSERT_TRUE(platform);
  occupants(&status);
  EXPECT_EQ(status, 0);
  host.stop();
  EXPECT_EQ(counts(), before);
}

// The host's domain folders are checked as a local platform's are: a link
// to a folder, or a folder others may write, would let someone else's
// program take the session's rendezvous path. Refused, and nothing listens.
TEST_F(RemoteTest, HostRefusesDomainFoldersThatAreNotItsOwnAlone) {
  TlsFiles files = tlsFiles("host");
  TlsContext tls(TlsContext::CLIENT, files);
  RemoteTarget target;
  target.host = target.serverName = "127.0.0.1";
  target.port = 1;
  struct Case {
    const char* fault;
    void (*plant)(const std::string& dir, const std::string& elsewhere);
    const char* says;
  } cases[] = {
      {"a symbolic link to a folder",
       [](const std::string& dir, const std::string& elsewhere) {
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       "not a directory"},
      {"writable by others",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
       },
       "writable by group or others (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    CliRoot root;
    tavoSetRuntimeDir(root.path());
    std::string dir = TAVO_DOMAINS[0];
    if (dir.back() == '/') dir.pop_back();
    c.plant(dir, root.file("elsewhere"));
    RemoteHost host(tls, target);
    Status started = host.start();
    EXPECT_EQ(started.code(), EPERM) << started.message();
    EXPECT_NE(started.message().find(dir + ": " + c.says), std::string::npos) << started.message();
    struct stat st;
    EXPECT_NE(lstat(tavoAgentSocketPath().c_str(), &st), 0);
    EXPECT_NE(lstat(tavoHkbDoorPath().c_str(), &st), 0);
  }
  tavoSetRuntimeDir(hostRoot.path());
}

TEST_F(RemoteTest, StoppedPlatformIsRetriedWithBackoffThenUnreachable) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  EXPECT_EQ(platform->stop(SIGTERM), 0);
  int status = 0;
  occupants(&status);
  EXPECT_EQ(status, TAVO_AGENT_UNREACHABLE);
  std::string log = hostLog();
  EXPECT_NE(log.find("trying again in 100 ms"), std::string::npos) << log;
  // Finding both the 100 ms and the 800 ms line shows that the wait grows from one attempt to the
  // next before the request is given up.
  EXPECT_NE(log.find("trying again in 800 ms"), std::string::npos) << log;
}

// Connections that never start their handshake are dropped at the time
// limit, and beyond their address's share at once, while a host's session
// in progress goes on being served.
TEST_F(RemoteTest, IdleConnectionsAreDroppedWhileAnAuthenticatedSessionRuns) {
  auto platform = startPlatform({"--handshake-ms", "300"});
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  Callbacks c;
  unsigned p = port;
  int dropped = 0;
  c.onConfirm = [p, &dropped] {
    std::vector<int> fds;
    for (int i = 0; i < 70; ++i) {
      int fd = remoteConnectFrom(i % 2 ? "127.0.0.2" : "127.0.0.3", p);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) {
      pollfd pf = {fd, POLLIN, 0};
      char b;
      if (poll(&pf, 1, 30000) == 1 && read(fd, &b, 1) <= 0) ++dropped;
      close(fd);
    }
  };
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", c), RAPCM_OK) << hostLog();
  EXPECT_EQ(dropped, 70);
  EXPECT_EQ(c.messages.size(), 2u);
  std::string log = platformLog();
  EXPECT_NE(log.find("no TLS handshake within 300 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped for a newer connection from the same address"), std::string::npos) << log;
  // A flood is logged a window's worth of lines at a time, then counted.
  platform->stop(SIGTERM);
  log = platformLog();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("remote agent: refused 127.0.0.", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 20u) << log;
  EXPECT_NE(log.find("remote agent: refused 50 more connections, not logged one by one"), std::string::npos) << log;
}

TEST_F(RemoteTest, ExpiredPlatformCertificateRefusedUntilRenewedBySighup) {
  // The platform serves from a pair of its own, which starts as a copy of the expired one, so it
  // can be replaced later under the same names.
  for (const char* ext : {".crt", ".key"}) {
    std::ifstream in(cert(std::string("expired-platform") + ext));
    std::ofstream(cert(std::string("serving") + ext)) << in.rdbuf();
  }
  // The copy gets default permissions, and the daemon refuses a key that others can read.
  chmod(cert("serving.key").c_str(), 0600);
  auto platform = startPlatform({}, "serving");
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  int status = 0;
  occupants(&status);
  EXPECT_EQ(status, TAVO_AGENT_UNREACHABLE);
  EXPECT_NE(hostLog().find("certificate has expired"), std::string::npos) << hostLog();

  for (const char* ext : {".crt", ".key"}) {
    std::ifstream in(cert(std::string("platform") + ext));
    // Truncating the existing file keeps its 0600 mode, so the key needs no second chmod. Both
    // files are closed before the signal is sent.
    std::ofstream(cert(std::string("serving") + ext), std::ios::trunc) << in.rdbuf();
  }
  kill(platform->pid(), SIGHUP);
  // The signal is handled in the platform's own time; without this wait the request could still
  // meet the expired certificate.
  ASSERT_TRUE(cliWaitForText(platformRoot.file("agentd.err"), "TLS files read again")) << platform->errText();
  EXPECT_EQ(occupants(&status).count("SB3"), 1u);
  EXPECT_EQ(status, 0) << hostLog();
}

// A subscriber of the host's agent socket: the connection, past the
// agent's answer, or -1.
int subscribeAtHost(const std::string& path, int rcvbuf = 0) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  AgentMessage request, reply;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
  int32_t result = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || agentSend(fd, request) != AGENT_IO_OK ||
      agentRecv(fd, reply) != AGENT_IO_OK || !reply.getInt32(AGENT_KEY_RESULT, result) || result != 0) {
    ADD_FAILURE() << "subscription refused: status " << result;
    close(fd);
    return -1;
  }
  return fd;
}

// The platform's events reach the host's monitors through the relay, and a
// host monitor that falls behind is told how many it lost, as a local one.
TEST_F(RemoteTest, MonitorThroughTheRelaySeesThePlatformsEvents) {
  auto platform = startPlatform();
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  int live = subscribeAtHost(hostRoot.file("agent"));
  int stalled = subscribeAtHost(hostRoot.file("agent"), 4096);
  ASSERT_GE(live, 0);
  ASSERT_GE(stalled, 0);
  // The relay subscribes on the platform as its first subscriber comes:
  // changes are made until one shows, then counted from there.
  auto seen = [&](const std::string& board, int timeoutMs) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);;) {
      AgentMessage m;
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || agentRecv(live, m, left) != AGENT_IO_OK) return false;
      AgentText b;
      if (m.getText(AGENT_KEY_BOARD, b) && b && *b == board) return true;
    }
  };
  Callbacks c;
  bool shown = false, configured = true;
  auto toggle = [&] {
    rapcm_err_t rc = changeState(configured ? RAPCM_CMD_UNCONFIGURE : RAPCM_CMD_CONFIGURE, "SB3", c);
    configured = !configured;
    return rc;
  };
  for (int round = 0; round < 20 && !shown; ++round) {
    ASSERT_EQ(toggle(), RAPCM_OK) << hostLog();
    shown = seen("SB3", 1000);
  }
  ASSERT_TRUE(shown) << hostLog();
  // More events than a subscriber's queue and its socket's buffers hold,
  // while one reads none.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(toggle(), RAPCM_OK);
  int64_t dropped = 0;
  for (AgentMessage m; dropped == 0 && agentRecv(stalled, m, 20000) == AGENT_IO_OK; m = AgentMessage()) {
    AgentText kind;
    if (m.getText(AGENT_KEY_EVENT, kind) && kind && *kind == "dropped") m.getInt64(AGENT_KEY_DROPPED, dropped);
  }
  EXPECT_GT(dropped, 0);
  close(live);
  close(stalled);
}

// A platform played by the test: it listens with the platform's
// certificate, and each accepted link is the test's to drive, frame by
// frame, against the real host daemon.
class ScriptedPlatform {
 public:
  // kHello: each connection is taken past TLS and the host's hello as it
  // comes (the host links at its start), and accept() hands them out in
  // order; kTls: past TLS only; kRaw: the test accepts on fd() itself.
  enum Mode { kHello, kTls, kRaw };
  // kTls: respond is what the acceptor does with each link past TLS.
  ScriptedPlatform(const std::function<std::string(const std::string&)>& cert, Mode mode,
                   std::function<void(TlsLink&)> respond = nullptr)
      : mode_(mode), respond_(std::move(respond)) {
    TlsFiles f;
    f.cert = cert("platform.crt");
    f.key = cert("platform.key");
    f.ca = cert("ca.crt");
    tls_.reset(new TlsContext(TlsContext::SERVER, f));
    Status loaded = tls_->load();
    EXPECT_TRUE(loaded.ok()) << loaded.message();
    std::string why;
    fd_ = remoteListen("127.0.0.1", 0, port_, why);
    EXPECT_GE(fd_, 0) << why;
    if (mode_ != kRaw) acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedPlatform() {
    shutdown(fd_, SHUT_RDWR);  // ends the acceptor's accept()
    if (acceptor_.joinable()) acceptor_.join();
    close(fd_);
  }
  unsigned port() const { return port_; }
  int fd() const { return fd_; }

  // The next link, or null when none comes in time.
  std::unique_ptr<TlsLink> accept() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!came_.wait_for(lock, std::chrono::seconds(20), [this] { return !links_.empty(); })) return nullptr;
    std::unique_ptr<TlsLink> link = std::move(links_.front());
    links_.pop_front();
    return link;
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::shared_ptr<const TlsLoaded> keep;
      std::string why;
      std::unique_ptr<TlsLink> link(new TlsLink(fd, tls_->newSsl("", keep, why), keep, "host"));
      // One the host gave up on meanwhile is not the test's.
      if (!link->handshake(true, 20000, 100, why) || (mode_ == kHello && !remoteHelloPlatform(*link, why))) continue;
      if (mode_ == kTls && respond_) respond_(*link);
      std::lock_guard<std::mutex> lock(mu_);
      links_.push_back(std::move(link));
      came_.notify_all();
    }
  }

  const Mode mode_;
  const std::function<void(TlsLink&)> respond_;
  std::unique_ptr<TlsContext> tls_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable came_;
  std::deque<std::unique_ptr<TlsLink>> links_;
};

// What a scripted platform reads of a use, and how it answers.
int64_t serialOf(const AgentMessage& m) {
  int64_t serial = -1;
  m.getInt64(REMOTE_KEY_SERIAL, serial);
  return serial;
}
std::string hostOf(const AgentMessage& m) {
  AgentText host;
  return m.getText(REMOTE_KEY_HOST, host) && host ? *host : "";
}
int32_t opOf(const AgentMessage& m) {
  int32_t op = -1;
  m.getInt32(AGENT_KEY_OP, op);
  return op;
}
bool sendResult(TlsLink& link, int64_t serial, int32_t result) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, result);
  m.putInt64(REMOTE_KEY_SERIAL, serial);
  return link.send(m) == AGENT_IO_OK;
}

class RemoteScriptedTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    port = 0;
  }
  // The platform, in mode, before the host starts (it links at once).
  void script(ScriptedPlatform::Mode mode = ScriptedPlatform::kHello, std::function<void(TlsLink&)> respond = nullptr) {
    platform_.reset(new ScriptedPlatform([this](const std::string& n) { return cert(n); }, mode, std::move(respond)));
    port = platform_->port();
  }
  std::unique_ptr<ScriptedPlatform> platform_;
};

// A reply that comes after the host gave up on its request (the platform
// sent a frame it did not expect) never reaches the next session: the link
// it came on is not kept, and a frame of another serial is dropped.
TEST_F(RemoteScriptedTest, StaleReplyNeverReachesTheNextSession) {
  script(ScriptedPlatform::kHello);
  auto host = startHost();
  ASSERT_TRUE(host);
  auto script = std::async(std::launch::async, [&] {
    std::unique_ptr<TlsLink> a = platform_->accept();
    AgentMessage request, op;
    if (!a || a->recv(request) != AGENT_IO_OK || !sendResult(*a, serialOf(request), 0) || a->recv(op) != AGENT_IO_OK)
      return std::string("first link");
    AgentMessage odd;
    odd.putInt32(REMOTE_KEY_LINK, 99);
    odd.putInt64(REMOTE_KEY_SERIAL, serialOf(request));
    a->send(odd);
    sendResult(*a, serialOf(request), 17);  // the real reply, late
    // The next session must come on a link of its own.
    std::unique_ptr<TlsLink> b = platform_->accept();
    AgentMessage request2, op2;
    if (!b || b->recv(request2) != AGENT_IO_OK || !sendResult(*b, serialOf(request2), 0) || b->recv(op2) != AGENT_IO_OK)
      return std::string("second link");
    if (serialOf(op2) != serialOf(request2) || serialOf(request2) == serialOf(request))
      return std::string("serials ") + std::to_string(serialOf(request)) + " " + std::to_string(serialOf(op2));
    sendResult(*b, serialOf(request), 17);  // of the first use: dropped
    sendResult(*b, serialOf(request2), 42);
    return std::string();
  });
  Callbacks c;
  EXPECT_EQ(privateFunc("first", "SB3"), TAVO_AGENT_PROTOCOL_ERROR);
  EXPECT_EQ(privateFunc("second", "SB3"), 42) << hostLog();
  EXPECT_EQ(script.get(), "");
  EXPECT_NE(hostLog().find("dropped a frame of serial"), std::string::npos) << hostLog();
}

// The link fails after the request went out: the host asks again on a new
// link under the same host instance and serial, and the caller gets the
// platform's one result rather than a lost connection.
TEST_F(RemoteScriptedTest, RequestOnALinkLostMidwayIsAskedAgainUnderItsSerial) {
  script(ScriptedPlatform::kHello);
  auto host = startHost();
  ASSERT_TRUE(host);
  auto script = std::async(std::launch::async, [&] {
    std::unique_ptr<TlsLink> a = platform_->accept();
    AgentMessage request, op;
    if (!a || a->recv(request) != AGENT_IO_OK || !sendResult(*a, serialOf(request), 0) || a->recv(op) != AGENT_IO_OK)
      return std::string("first link");
    a->close();  // gone with the request received
    std::unique_ptr<TlsLink> b = platform_->accept();
    AgentMessage again, op2;
    if (!b || b->recv(again) != AGENT_IO_OK || !sendResult(*b, serialOf(again), 0) || b->recv(op2) != AGENT_IO_OK)
      return std::string("second link");
    if (serialOf(again) != serialOf(request) || hostOf(again) != hostOf(request) || hostOf(again).empty() ||
        serialOf(op2) != serialOf(op) || opOf(op2) != opOf(op))
      return std::string("asked again as another request");
    sendResult(*b, serialOf(op2), 42);
    return std::string();
  });
  EXPECT_EQ(privateFunc("once", "SB3"), 42) << hostLog();
  EXPECT_EQ(script.get(), "");
  EXPECT_NE(hostLog().find("asking again on a new link"), std::string::npos) << hostLog();
}

// Resident memory of a process, in KiB.
long rssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// After one request the platform floods the link the host keeps for the
// next: the host ends that link at the first frame, and its memory stays
// where it was.
TEST_F(RemoteScriptedTest, PlatformFloodingAKeptLinkIsCutOff) {
  script(ScriptedPlatform::kHello);
  auto host = startHost();
  ASSERT_TRUE(host);
  std::promise<void> answered;
  auto script = std::async(std::launch::async, [&] {
    std::unique_ptr<TlsLink> a = platform_->accept();
    AgentMessage request, op;
    if (!a || a->recv(request) != AGENT_IO_OK || !sendResult(*a, serialOf(request), 0) || a->recv(op) != AGENT_IO_OK ||
        !sendResult(*a, serialOf(op), 0))
      return -1;
    // The host keeps the link before its caller has the reply.
    answered.get_future().wait();
    std::vector<char> mib(1u << 20, 'm');
    AgentMessage flood;
    flood.putInt32(REMOTE_KEY_LINK, REMOTE_MESSAGE);
    flood.putInt64(REMOTE_KEY_SERIAL, serialOf(op));
    flood.putBytes(REMOTE_KEY_TEXT, mib.data(), mib.size());
    // Bounded: 1.5 GiB, as the fault was seen, unless the host cuts it.
    int sent = 0;
    while (sent < 1500 && a->send(flood) == AGENT_IO_OK) ++sent;
    return sent;
  });
  long before = 0;
  EXPECT_EQ(privateFunc("once", "SB3"), 0) << hostLog();
  before = rssKib(host->pid());
  answered.set_value();
  int sent = script.get();
  EXPECT_GE(sent, 0);
  EXPECT_LT(sent, 1500) << "the host took it all";
  EXPECT_LT(rssKib(host->pid()) - before, 64 * 1024) << sent << " MiB sent";
  EXPECT_NE(hostLog().find("on a link kept for its next use"), std::string::npos) << hostLog();
}

// A platform with no room closes during the handshake; OpenSSL 3 calls it
// an unexpected end of file. Either way it is tried again.
TEST_F(RemoteScriptedTest, PlatformClosingInTheHandshakeIsTriedAgain) {
  script(ScriptedPlatform::kRaw);
  auto host = startHost();
  ASSERT_TRUE(host);
  std::atomic<int> closed{0};
  int listenFd = platform_->fd();
  auto script = std::async(std::launch::async, [&, listenFd] {
    for (;;) {
      pollfd p = {listenFd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1 || (p.revents & POLLIN) == 0) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Its hello read first, so that the close is a clean end of file.
      pollfd q = {fd, POLLIN, 0};
      char buf[4096];
      if (poll(&q, 1, 20000) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        (void)n;
      }
      close(fd);
      ++closed;
    }
  });
  int status = 0;
  occupants(&status);
  EXPECT_EQ(status, TAVO_AGENT_UNREACHABLE);
  shutdown(listenFd, SHUT_RDWR);
  script.get();
  EXPECT_GE(closed.load(), 2);
  EXPECT_NE(hostLog().find("trying again in 100 ms"), std::string::npos) << hostLog();
}

// A platform's refusal text, however long, is one short log line.
TEST_F(RemoteScriptedTest, PeerTextsAreCappedInTheLog) {
  script(ScriptedPlatform::kTls, [](TlsLink& a) {
    AgentMessage hello;
    if (a.recv(hello) != AGENT_IO_OK) return;
    std::string text(1000000, 'r');
    text[10] = '\n';
    AgentMessage refusal;
    refusal.putInt32(REMOTE_KEY_LINK, REMOTE_HELLO);
    refusal.putInt32(REMOTE_KEY_VERSION, REMOTE_PROTOCOL_VERSION);
    refusal.putInt32(REMOTE_KEY_RESULT, 5);
    refusal.putText(REMOTE_KEY_ERROR, text.c_str());
    a.send(refusal);
  });
  auto host = startHost();
  ASSERT_TRUE(host);
  int status = 0;
  occupants(&status);
  EXPECT_EQ(status, TAVO_AGENT_UNREACHABLE);
  std::string log = hostLog();
  EXPECT_NE(log.find("the platform refused: rrrrrrrrrr?rrr"), std::string::npos) << log.substr(0, 2000);
  size_t longest = 0;
  for (size_t at = 0, next; at < log.size(); at = next + 1) {
    next = log.find('\n', at);
    if (next == std::string::npos) next = log.size();
    longest = std::max(longest, next - at);
  }
  EXPECT_LT(longest, 1000u);
}

// A host breaking the calling order is told so, and the platform's log
// line names it with its text filled in.
TEST_F(RemoteTest, PlatformLogsABrokenOrderWithItsTextFilledIn) {
  auto platform = startPlatform();
  ASSERT_TRUE(platform);
  TlsFiles files = tlsFiles("host");
  TlsContext tls(TlsContext::CLIENT, files);
  std::string why;
  Status loaded = tls.load();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  signal(SIGPIPE, SIG_IGN);
  int fd = remoteConnect("127.0.0.1", port, 10000, why);
  ASSERT_GE(fd, 0) << why;
  std::shared_ptr<const TlsLoaded> keep;
  TlsLink link(fd, tls.newSsl("127.0.0.1", keep, why), keep, "platform");
  AgentMessage request;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_CHANGE_STATE);
  request.putInt64(REMOTE_KEY_SERIAL, 1);
  ASSERT_TRUE(link.handshake(false, 10000, kKeepaliveMs, why)) << why;
  ASSERT_TRUE(
      remoteHelloHost(link, kKeepaliveMs, {&request}, std::chrono::steady_clock::now() + std::chrono::seconds(20), why))
      << why;
  AgentMessage reply;
  int32_t result = 0;
  ASSERT_EQ(link.recv(reply), AGENT_IO_OK);
  EXPECT_TRUE(reply.getInt32(AGENT_KEY_RESULT, result) && result == TAVO_AGENT_PROTOCOL_ERROR);
  link.close();
  platform->stop(SIGTERM);
  std::string log = platformLog();
  EXPECT_NE(log.find("remote agent: host 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": request operation outside a session"), std::string::npos) << log;
  EXPECT_EQ(log.find("%s"), std::string::npos) << log;
}

TEST_F(RemoteTest, DaemonRefusesUnsafeOrIncompleteSettings) {
  std::ifstream in(cert("platform.key"));
  std::ofstream(cert("open.key")) << in.rdbuf();
  chmod(cert("open.key").c_str(), 0644);
  // An incomplete command line is a usage error (2), as for rapcm.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--listen", "127.0.0.1:0", "--tls-cert", cert("platform.crt"), "--tls-key", cert("open.key"), "--tls-ca",
        cert("ca.crt")},
       1,
       "may be read by others"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", cert("platform.crt")}, 2, "are all needed"},
      {{"--listen", "127.0.0.1:0", "--remote", "127.0.0.1"}, 2, "exclude each other"},
      {{"--tls-ca", cert("ca.crt")}, 2, "need --listen or --remote"},
      {{"--colour"}, 2, "unknown option '--colour'"},
      {{"--root"}, 2, "needs a value"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv = {RAPCM_AGENTD_BIN, "--root", platformRoot.path()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    CliResult r = cliRun(argv, cliEnvironment(platformRoot.path()));
    EXPECT_EQ(r.status, k.status) << k.says;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

std::string versionAgent(const CliRoot& root) {
  CliResult r = cliRun({RAPCM_BIN, "--version"}, cliEnvironment(root.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(r.out.find("agent: "));
}

// A relay whose platform is not there yet starts, says so, and shows the
// link's state; once it stopped, or was killed, its root never falls back
// on a simulated platform of rapcm's own.
TEST_F(RemoteTest, RelayWithoutItsPlatformSaysSoAndItsRootNeverServesASimulatedOne) {
  auto first = startPlatform();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stop(SIGTERM), 0);

  auto host = startHost();
  ASSERT_TRUE(host);
  EXPECT_NE(host->errText().find("the platform is not reachable yet"), std::string::npos) << host->errText();
  EXPECT_NE(versionAgent(hostRoot).find("platform not reachable"), std::string::npos) << versionAgent(hostRoot);
  std::vector<std::string> env = cliEnvironment(hostRoot.path());
  CliResult r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  EXPECT_EQ(r.status, 6) << r.err;

  auto platform = startPlatform();
  ASSERT_TRUE(platform);
  r = cliRun({RAPCM_BIN, "-d", "3", "list"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(versionAgent(hostRoot).find("platform reachable"), std::string::npos) << versionAgent(hostRoot);

  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    host->stop(sig);
    r = cliRun({RAPCM_BIN, "-d", "3", "-y", "unconfigure", "SB3"}, env);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no agent serves " + hostRoot.path() + " (rapcm-agentd served it (relay to 127.0.0.1:"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("start rapcm-agentd --root " + hostRoot.path()), std::string::npos) << r.err;
    EXPECT_NE(versionAgent(hostRoot).find("none (exit 6)"), std::string::npos) << versionAgent(hostRoot);
    // Asked for, the simulated platform still serves there.
    r = cliRun({RAPCM_BIN, "--agent=embedded", "-d", "3", "list", "SB3"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    if (sig == SIGTERM) host = startHost();
    ASSERT_TRUE(host);
  }
  EXPECT_EQ(platform->stop(SIGTERM), 0);
}

}  // namespace
