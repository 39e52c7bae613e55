// The metrics of a remote set-up: the host's page shows the requests it
// relayed, the platform's shows them too, with the hosts' links and the
// handshakes it refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/metrics_client.h"
#include "tests/remote_fixture.h"

namespace {

bool has(const std::string& page, const std::string& line) { return page.find(line + "\n") != std::string::npos; }

TEST_F(RemoteTest, HostAndPlatformPagesShowTheRelayedRequestsAndTheLinks) {
  auto platform = startPlatform({"--metrics", "127.0.0.1:0"});
  auto host = startHost("host", {"--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(platform && host);
  const uint16_t platformPort = metricsPort(*platform), hostPort = metricsPort(*host);
  ASSERT_NE(platformPort, 0) << platform->errText();
  ASSERT_NE(hostPort, 0) << host->errText();

  CliResult r = cliRun({RAPCM_BIN, "-d", "3", "-y", "configure", "SB4"}, cliEnvironment(hostRoot.path()));
  ASSERT_EQ(r.status, 0) << r.err;

  // A plain TCP client fails the handshake; its refusal is logged under the
  // lock that counts it.
  int fd = remoteConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, request, sizeof request - 1), ssize_t(sizeof request - 1));
  close(fd);
  ASSERT_TRUE(cliWaitForText(platformRoot.file("log"), "remote agent: refused 127.0.0.1:")) << platformLog();

  HttpReply hostPage = http(hostPort, "GET", "/metrics");
  ASSERT_EQ(hostPage.status, 200);
  EXPECT_TRUE(has(hostPage.body, "tavo_requests_total{operation=\"configure\",result=\"ok\"} 1")) << hostPage.body;
  EXPECT_TRUE(has(hostPage.body, "tavo_requests_total{operation=\"session\",result=\"ok\"} 1")) << hostPage.body;
  // The host has no boards of its own to tell.
  EXPECT_EQ(hostPage.body.find("tavo_board_info"), std::string::npos);
  EXPECT_TRUE(has(hostPage.body, "tavo_remote_platform_info{platform=\"127.0.0.1:" + std::to_string(port) + "\"} 1"))
      << hostPage.body;
  EXPECT_TRUE(has(hostPage.body, "tavo_remote_platform_up 1")) << hostPage.body;
  EXPECT_EQ(hostPage.body.find("tavo_remote_links_opened_total 0\n"), std::string::npos) << hostPage.body;
  EXPECT_TRUE(has(hostPage.body, "tavo_remote_link_failures_total 0")) << hostPage.body;

  HttpReply platformPage = http(platformPort, "GET", "/metrics");
  ASSERT_EQ(platformPage.status, 200);
  const std::string& p = platformPage.body;
  EXPECT_TRUE(has(p, "tavo_requests_total{operation=\"configure\",result=\"ok\"} 1")) << p;
  EXPECT_NE(p.find("ap_id=\"SB4\",type=\"CPU\",receptacle=\"connected\",occupant=\"configured\""), std::string::npos)
      << p;
  EXPECT_TRUE(has(p, "tavo_remote_refused_total{reason=\"handshake\"} 1")) << p;
  EXPECT_TRUE(has(p, "tavo_remote_refused_total{reason=\"displaced\"} 0")) << p;
  EXPECT_NE(p.find("\ntavo_remote_links "), std::string::npos) << p;

  // Without its platform the host says so.
  ASSERT_EQ(platform->stop(SIGTERM), 0);
  r = cliRun({RAPCM_BIN, "-d", "3", "list"}, cliEnvironment(hostRoot.path()));
  EXPECT_EQ(r.status, 6) << r.err;
  hostPage = http(hostPort, "GET", "/metrics");
  EXPECT_TRUE(has(hostPage.body, "tavo_remote_platform_up 0")) << hostPage.body;
  EXPECT_TRUE(has(hostPage.body, "tavo_remote_link_failures_total 1")) << hostPage.body;
}

TEST_F(RemoteTest, SessionsOfBothEndsShowARelayedCommandAtItsConfirmation) {
  auto platform = startPlatform({"--metrics", "127.0.0.1:0"});
  auto host = startHost();
  ASSERT_TRUE(platform && host);
  std::unique_ptr<CliPty> waiting(
      new CliPty({RAPCM_BIN, "-d", "3", "unconfigure", "SB3"}, cliEnvironment(hostRoot.path())));
  ASSERT_TRUE(waiting->waitFor("[y/N] ")) << waiting->screen();

  // JSON without a parser here: libzfs's headers, which this test sees,
  // break nlohmann's; the fields are looked for as rapcm prints them.
  auto sessions = [](const CliRoot& root) {
    CliResult r = cliRun({RAPCM_BIN, "--json", "sessions"}, cliEnvironment(root.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The host's relay knows the local program.
  const std::string onHost = sessions(hostRoot);
  EXPECT_EQ(count(onHost, "\"session\":"), 1u) << onHost;
  EXPECT_NE(onHost.find("\"operation\": \"unconfigure\""), std::string::npos) << onHost;
  EXPECT_NE(onHost.find("-d 3 unconfigure SB3\""), std::string::npos) << onHost;
  EXPECT_NE(onHost.find("\"via\": \"\""), std::string::npos) << onHost;
  // The platform knows the host it came from, and what it runs.
  const std::string onPlatform = sessions(platformRoot);
  EXPECT_EQ(count(onPlatform, "\"session\":"), 1u) << onPlatform;
  EXPECT_NE(onPlatform.find("\"operation\": \"unconfigure\""), std::string::npos) << onPlatform;
  EXPECT_NE(onPlatform.find("\"via\": \"O=Tavo trial,CN=host at 127.0.0.1:"), std::string::npos) << onPlatform;
  // The platform's page names the host by its certificate while its link
  // serves the waiting command.
  ASSERT_TRUE(platform);
  HttpReply page = http(metricsPort(*platform), "GET", "/metrics");
  EXPECT_NE(page.body.find("tavo_remote_host_links{subject=\"O=Tavo trial,CN=host\"} "), std::string::npos)
      << page.body;
  EXPECT_NE(onPlatform.find("\"command\": \"\""), std::string::npos) << onPlatform;

  waiting->type("n\n");
  EXPECT_EQ(waiting->finish(), 3) << waiting->screen();
}

}  // namespace
