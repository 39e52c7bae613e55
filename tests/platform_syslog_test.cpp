// Logging to syslog leaves the host program's syslog settings alone: a host
// that chose its own ident and facility keeps them after a library log. The
// check runs in a child with a private mount namespace whose /dev/log is the
// test's own datagram socket, so nothing reaches the machine's syslog.

#include <errno.h>
#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoLog.h>

namespace {

std::string failed(const char* what) { return std::string(what) + ": " + strerror(errno); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string priority(int value) { return "<" + std::to_string(value) + ">"; }

// Runs in the child. "" when the host's settings survived, "skip: ..." when
// the kernel refuses the namespace, else what went wrong.
std::string hostLogsAfterLibraryLog() {
  if (unshare(CLONE_NEWNS) != 0) return "skip: " + failed("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: " + failed("mount private");
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return "skip: " + failed("mount /dev");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, _PATH_LOG);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("syslog socket");

  unsetenv("TAVO_LOG");
  openlog("tavo-host", LOG_NDELAY, LOG_LOCAL3);
  TAVO_LOG_FAILURE(TAVO_PARAM_INVALID, "from the library");
  syslog(LOG_NOTICE, "from the host");

  std::vector<std::string> lines;
  char buf[2048];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) lines.emplace_back(buf, size_t(n));
  if (lines.size() != 2) return std::to_string(lines.size()) + " lines reached syslog instead of 2";
  const std::string& library = lines[0];
  const std::string& host = lines[1];
  if (!startsWith(library, priority(LOG_USER | LOG_ERR)) || library.find("tavo-host: ") == std::string::npos ||
      library.find("invalid parameter: from the library") == std::string::npos)
    return "library line: " + library;
  if (!startsWith(host, priority(LOG_LOCAL3 | LOG_NOTICE)) ||
      host.find("tavo-host: from the host") == std::string::npos)
    return "host line after the library's: " + host;
  return "";
}

TEST(Syslog, HostIdentAndFacilityOutliveALibraryLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  int verdictPipe[2];
  ASSERT_EQ(pipe2(verdictPipe, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(verdictPipe[0]);
    std::string verdict = hostLogsAfterLibraryLog();
    ssize_t ignored = write(verdictPipe[1], verdict.data(), verdict.size());
    (void)ignored;
    _exit(0);
  }
  close(verdictPipe[1]);
  std::string verdict;
  char buf[512];
  pollfd p = {verdictPipe[0], POLLIN, 0};
  ssize_t n = 1;
  while (n > 0 && poll(&p, 1, 20000) == 1 && (n = read(verdictPipe[0], buf, sizeof buf)) > 0)
    verdict.append(buf, size_t(n));
  close(verdictPipe[0]);
  bool ended = n == 0;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(ended) << "the child did not finish";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (startsWith(verdict, "skip: ")) GTEST_SKIP() << verdict;
  EXPECT_EQ(verdict, "");
}

}  // namespace
