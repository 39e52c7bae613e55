#ifndef CLI_PROCESS_H
#define CLI_PROCESS_H

// Runs the built rapcm and rapcm-agentd as separate processes for the
// command-line tests: a private runtime root per test, output captured,
// every wait bounded by a deadline and woken by the real event (a pipe, a
// pty or the child's pidfd), never by sleeping.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempRuntimeRoot.h"

struct CliResult {
  int status = -1;  // exit status, or 128 + signal, or -1 on a time-out
  std::string out;
  std::string err;
};

// A fresh runtime root for the child processes (mode 0700), removed with
// everything in it; this process's own root stays as it is.
class CliRoot : public TempRuntimeRoot {
 public:
  CliRoot() : TempRuntimeRoot("tavo-cli-test", {/*domainDirs=*/false, /*setRuntimeDir=*/false}) {}
};

// The child's environment: ours, with TAVO_RUNTIME_DIR set to runtimeDir
// (root when empty), the library log in <root>/log and no other TAVO_
// variable.
std::vector<std::string> cliEnvironment(const std::string& root, const std::string& runtimeDir = "");

// Runs argv[0] with argv in a new session without a controlling terminal,
// stdin from /dev/null; kills it after timeoutMs.
CliResult cliRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs = 30000);

// Waits for pid to end within timeoutMs; its status as in CliResult.
int cliWait(pid_t pid, int timeoutMs);

// A child on a pseudo-terminal, as a person at a terminal would run it.
class CliPty {
 public:
  CliPty(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~CliPty();  // kills a child still running
  // Reads until the screen so far contains text; false on a time-out or end.
  bool waitFor(const std::string& text, int timeoutMs = 30000);
  void type(const std::string& keys);
  // Reads to the end and reaps the child.
  int finish(int timeoutMs = 30000);
  const std::string& screen() const { return screen_; }

 private:
  int readSome(int timeoutMs);  // 1 read, 0 time-out, -1 end
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

// What systemd hands a service it starts: listening sockets by name
// (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID naming the child) and the socket
// for its notifications (NOTIFY_SOCKET). The descriptors stay the caller's.
struct CliActivation {
  std::vector<std::pair<std::string, int>> sockets;
  std::string notifySocket;
};

// rapcm-agentd on root with options extra, its stderr in <root>/agentd.err;
// run through the command wrap when given (such as ip netns exec NS), and
// started as systemd starts a service when activation passes sockets.
class CliDaemon {
 public:
  CliDaemon(const std::string& binary, const std::string& root, const std::vector<std::string>& extra = {},
            const std::vector<std::string>& wrap = {}, const CliActivation& activation = {});
  ~CliDaemon();  // SIGKILL if still running
  // True once it printed "ready"; false when it ended or timed out first.
  bool waitReady(int timeoutMs = 30000);
  // Sends sig and waits for the end; the exit status.
  int stop(int sig, int timeoutMs = 30000);
  std::string errText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string root_;
  std::string outText_;
};

// Copies of programs, with the libraries of ours that they load, in a
// folder of their own (mode 0755, removed with what is in it), for running
// them as another user: that user may not reach the build tree, whatever
// the folders above the clone allow.
class CliStaged {
 public:
  explicit CliStaged(const std::vector<std::string>& binaries);
  ~CliStaged();
  CliStaged(const CliStaged&) = delete;
  CliStaged& operator=(const CliStaged&) = delete;
  // Empty when everything was copied, else what failed.
  const std::string& failure() const { return failure_; }
  // The copy of binary (as given to the constructor).
  std::string program(const std::string& binary) const;
  // env, with the copies' libraries found first.
  std::vector<std::string> environment(std::vector<std::string> env) const;

 private:
  bool copy(const std::string& from, const std::string& name);
  std::string dir_;
  std::string failure_;
};

bool cliPathExists(const std::string& path);

// The file's contents ("" when it cannot be read).
std::string cliReadFile(const std::string& path);
// Waits until the file at path contains text; false on a time-out.
bool cliWaitForText(const std::string& path, const std::string& text, int timeoutMs = 30000);

#endif
