/*
 * Runs programs as child processes for tests, with time limits, and captures what they write.
 * Children are started by fork and execve over pipes or a pseudo-terminal, their output is
 * gathered through poll and drain, and cliWait reaps them into one exit number. Time-outs become a
 * deadline on the monotonic clock, so several waits in one call share a single allowance. The
 * objects that hold a child set pid_ to -1 once it is reaped, and their destructors kill and reap
 * one that is still held. The rest reads files, waits for text to appear in them, and stages
 * programs with their libraries in a temporary folder.
 */
#include "tests/cli_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

extern char** environ;

namespace {

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Never negative, because poll takes a negative time-out as no limit: with a deadline of 5000 and
// a clock at 5200 this gives 0, not -200.
int remaining(int64_t deadline) {
  int64_t left = deadline - nowMs();
  return left > 0 ? int(left) : 0;
}

// The pointers borrow from v, which must outlive the result and stay unchanged. The closing null
// is what execve needs to find the end.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit status 6 stays 6, and death by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Appends what fd has to out; false at its end.
bool drain(int fd, std::string& out) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  // An interrupted read, or one with nothing there yet, is not the end; the caller simply tries
  // again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  out.append(buf, size_t(n));
  return true;
}

}  // namespace

// The caller's own TAVO_ settings are dropped so that they cannot steer the child away from root.
// An empty runtimeDir means root itself.
std::vector<std::string> cliEnvironment(const std::string& root, const std::string& runtimeDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("TAVO_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("TAVO_RUNTIME_DIR=" + (runtimeDir.empty() ? root : runtimeDir));
  env.push_back("TAVO_LOG=" + root + "/log");
  return env;
}

// A pidfd turns readable when the process exits, which gives waitpid the time limit it lacks. A
// child that outlasts the limit is killed, reaped and reported as -1. Where no pidfd can be had,
// the wait has no limit.
int cliWait(pid_t pid, int timeoutMs) {
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    int64_t deadline = nowMs() + timeoutMs;
    int rc;
    do {
      rc = poll(&p, 1, remaining(deadline));
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    if (rc == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode(status);
}

CliResult cliRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs) {
  CliResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return result;
  // Built before the fork, so that the child allocates nothing between fork and execve.
  std::vector<char*> args = cStrings(argv), envp = cStrings(env);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end open, reading would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  int64_t deadline = nowMs() + timeoutMs;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && remaining(deadline) > 0) {
    // poll skips negative descriptors, so a stream that has ended drops out while the other is
    // still read.
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    int rc = poll(p, 2, remaining(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    // Any event counts, not just POLLIN: a hang-up has to reach drain, which then reports the end.
    if (p[0].revents) outOpen = drain(out[0], result.out);
    if (p[1].revents) errOpen = drain(err[0], result.err);
  }
  close(out[0]);
  close(err[0]);
  // After a time-out this leaves 1 ms, then cliWait kills the child and the status is -1; the
  // output read so far is kept.
  result.status = cliWait(pid, remaining(deadline) + 1);
  return result;
}

// forkpty makes the terminal the child's standard streams and its controlling terminal, so prompts
// work here, unlike under cliRun.
CliPty::CliPty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args = cStrings(argv), envp = cStrings(env);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid_ > 0) fcntl(master_, F_SETFD, FD_CLOEXEC);
}

CliPty::~CliPty() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// Returns 1 to go on, 0 on time-out and -1 at the end or on an error.
int CliPty::readSome(int timeoutMs) {
  pollfd p = {master_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return 0;
  // EIO once the child closed its side of the terminal.
  return rc > 0 && drain(master_, screen_) ? 1 : -1;
}

// Searches everything shown since the start, so text that has already appeared matches at once,
// even if it belongs to an earlier prompt.
bool CliPty::waitFor(const std::string& text, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  while (screen_.find(text) == std::string::npos) {
    if (remaining(deadline) == 0 || readSome(remaining(deadline)) <= 0) return false;
  }
  return true;
}

void CliPty::type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reading on until the terminal closes keeps the child from blocking on a full terminal and
// completes screen_ before the child is reaped.
int CliPty::finish(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  while (remaining(deadline) > 0 && readSome(remaining(deadline)) > 0) {
  }
  int status = cliWait(pid_, remaining(deadline) + 1);
  pid_ = -1;
  return status;
}

// The command line is wrap, then binary with its root, then extra. A wrapping shell has to exec
// its arguments, or pid_ would name the shell instead of the daemon.
CliDaemon::CliDaemon(const std::string& binary, const std::string& root, const std::vector<std::string>& extra,
                     const std::vector<std::string>& wrap, const CliActivation& activation)
    : root_(root) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) return;
  std::vector<std::string> argv = wrap;
  argv.insert(argv.end(), {binary, "--root", root});
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> env = cliEnvironment(root);
  // Above 3 + the number passed, so that moving them into place overwrites none.
  std::vector<int> passed;
  std::string names;
  for (const auto& s : activation.sockets) {
    passed.push_back(fcntl(s.second, F_DUPFD_CLOEXEC, 100));
    names += (names.empty() ? "" : ":") + s.first;
  }
  size_t pidSlot = env.size();
  if (!passed.empty()) {
    // Only the child knows its pid, so 20 zero bytes are reserved here, enough for any 64-bit
    // number, and filled in after the fork. Those left over end the string.
    env.push_back("LISTEN_PID=" + std::string(20, '\0'));
    env.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
    env.push_back("LISTEN_FDNAMES=" + names);
  }
  if (!activation.notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + activation.notifySocket);
  std::string errPath = root + "/agentd.err";
  std::vector<char*> args = cStrings(argv), envp = cStrings(env);
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    int devnull = open("/dev/null", O_RDONLY);
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(errFd, 2);
    // Copies made by dup2 stay open across execve, while the originals close: two sockets arrive
    // as 3 and 4.
    for (size_t i = 0; i < passed.size(); ++i) dup2(passed[i], int(3 + i));
    if (!passed.empty()) {
      // The service manager names the process it passes the sockets to.
      char* digits = envp[pidSlot] + strlen("LISTEN_PID=");
      char reversed[20];
      int n = 0;
      // Digits come out lowest first, so 1234 is stored as 4321 and then copied backwards.
      for (unsigned long pid = (unsigned long)getpid(); pid; pid /= 10) reversed[n++] = char('0' + pid % 10);
      while (n > 0) *digits++ = reversed[--n];
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Only the duplicates are closed; the sockets in activation stay the caller's.
  for (int fd : passed) close(fd);
  close(out[1]);
  out_ = out[0];
}

CliDaemon::~CliDaemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Also false when the daemon closes its output without the ready line, as when it exits early, so
// a failed start need not use up the time-out.
bool CliDaemon::waitReady(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  while (outText_.find("ready\n") == std::string::npos) {
    pollfd p = {out_, POLLIN, 0};
    int rc = poll(&p, 1, remaining(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || !drain(out_, outText_)) return false;
  }
  return true;
}

// Gives -1 if nothing is running, or if the daemon outlasts timeoutMs and has to be killed.
int CliDaemon::stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = cliWait(pid_, timeoutMs);
  pid_ = -1;
  return status;
}

std::string CliDaemon::errText() const { return cliReadFile(root_ + "/agentd.err"); }

// A file that cannot be opened reads as empty.
std::string cliReadFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  while (drain(fd, text)) {
  }
  close(fd);
  return text;
}

bool cliWaitForText(const std::string& path, const std::string& text, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  // The folder is watched, so that a file not yet made counts too.
  std::string dir = path.substr(0, path.rfind('/'));
  inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE);
  bool found;
  // Checked after the watch is set, so that no write falls between the two.
  while (!(found = cliReadFile(path).find(text) != std::string::npos) && remaining(deadline) > 0) {
    pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, remaining(deadline)) > 0) {
      // The events are read only to empty the queue, so that the next poll waits; the file itself
      // is searched again.
      char events[4096];
      if (read(watch, events, sizeof events) < 0 && errno != EINTR) break;
    }
  }
  close(watch);
  return found;
}

bool cliPathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The libraries binary loads from outside the system's folders, as
// "soname path" pairs from the dynamic loader's own account.
std::vector<std::pair<std::string, std::string>> ownLibraries(const std::string& binary) {
  std::vector<std::pair<std::string, std::string>> libs;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("ldd '" + binary + "'").c_str(), "r"), pclose);
  if (!p) return libs;
  char line[4096];
  while (fgets(line, sizeof line, p.get())) {
    char name[1024], path[2048];
    // A line such as "libx.so => /opt/libx.so (0x1000)" gives the name and path; for "=> not
    // found" the path reads "not" and fails the slash test.
    if (sscanf(line, " %1023s => %2047s", name, path) != 2 || path[0] != '/') continue;
    std::string at(path);
    if (at.rfind("/lib", 0) == 0 || at.rfind("/usr/", 0) == 0) continue;
    libs.emplace_back(name, at);
  }
  return libs;
}

}  // namespace

CliStaged::CliStaged(const std::vector<std::string>& binaries) {
  char tmpl[] = "/tmp/tavo-staged-XXXXXX";
  // mkdtemp makes the folder for its owner alone; 0755 lets other users run the copies.
  if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0) {
    failure_ = std::string("cannot make a folder for the copies: ") + strerror(errno);
    return;
  }
  dir_ = tmpl;
  for (const std::string& b : binaries) {
    if (!copy(b, baseName(b))) return;
    for (const auto& lib : ownLibraries(b))
      if (!cliPathExists(dir_ + "/" + lib.first) && !copy(lib.second, lib.first)) return;
  }
}

CliStaged::~CliStaged() {
  if (dir_.empty()) return;
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir_ + "/" + e->d_name).c_str());
    closedir(d);
  }
  // Works only on an empty folder, which the loop above provides since the copies lie flat in it.
  rmdir(dir_.c_str());
}

bool CliStaged::copy(const std::string& from, const std::string& name) {
  std::string to = dir_ + "/" + name;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  // O_EXCL makes an existing name an error, which is why the constructor first checks for a
  // library two binaries share.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, size_t(n)) == n;
  // The umask may have cut the mode given to open, so it is set again.
  ok = ok && n == 0 && fchmod(out, 0755) == 0;
  if (!ok) failure_ = "cannot copy " + from + " to " + to + ": " + strerror(errno);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

std::string CliStaged::program(const std::string& binary) const { return dir_ + "/" + baseName(binary); }

std::vector<std::string> CliStaged::environment(std::vector<std::string> env) const {
  for (std::string& e : env)
    if (e.rfind("LD_LIBRARY_PATH=", 0) == 0) {
      // 16 is the length of "LD_LIBRARY_PATH=", so the staged folder goes ahead of the existing
      // entries and is searched first.
      e.insert(16, dir_ + ":");
      return env;
    }
  env.push_back("LD_LIBRARY_PATH=" + dir_);
  return env;
}
