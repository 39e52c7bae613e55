#include "cli/agent_choice.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "base/Group.h"
#include "runtime/runtime_root.h"
#include "runtime/served_mark.h"

namespace tavo {

namespace {

// The role must be followed by a space, so a role that merely begins another does not match.
bool heldBy(const std::string& holder, const char* role) {
  size_t n = strlen(role);
  return holder.compare(0, n, role) == 0 && holder.size() > n && holder[n] == ' ';
}

// The daemon, and a monitor that serves the root itself, serve every
// command while they run.
bool servesOthers(const std::string& holder) {
  return heldBy(holder, RAPCM_ROLE_DAEMON) || heldBy(holder, RAPCM_ROLE_MONITOR);
}

void pause100ms() {
  timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A daemon holds the lock from before it listens until after it stopped
// listening; give one that is starting up a few seconds to answer.
bool awaitDaemon() {
  // 50 rounds of 100 ms give about 5 seconds; the wait ends early once no daemon or monitor holds
  // the lock.
  for (int i = 0; i < 50; ++i) {
    if (agentAnswers()) return true;
    if (!servesOthers(ServeLock::holder())) return false;
    pause100ms();
  }
  return false;
}

// Why no simulated platform of this command's own may stand in for the
// agent of the current root, or "" where one may: a root a daemon served,
// the system root, one shared with a group, or when asked.
std::string noEmbeddedReason(const AgentChoice& request) {
  if (request.mode == AgentMode::Embedded) return "";
  if (request.mode == AgentMode::Daemon) return request.askedBy;
  const std::string root = tavoRuntimeDir();
  if (root == TAVO_DEFAULT_RUNTIME_DIR) return "the system's runtime root";
  std::string mark = daemonServedMark();
  if (!mark.empty()) return "rapcm-agentd served it (" + mark + ")";
  struct stat st;
  if (stat(root.c_str(), &st) == 0 && (st.st_mode & S_IRWXG)) return "a root shared with group " + groupName(st.st_gid);
  return "";
}

std::string whatToStart(const AgentChoice& request) {
  const std::string root = tavoRuntimeDir();
  if (root == TAVO_DEFAULT_RUNTIME_DIR) return "start rapcm-agentd (systemctl start rapcm-agentd.socket)";
  std::string text = "start rapcm-agentd --root " + root;
  if (request.mode == AgentMode::Auto)
    text += ", or give --agent=embedded for a simulated platform of this command's own";
  return text;
}

std::string noAgentText(const AgentChoice& request, const std::string& reason) {
  return "no agent serves " + tavoRuntimeDir() + " (" + reason + "): " + whatToStart(request);
}

// "rapcm 123 (configure SB4, since 23:10:05)" -> "rapcm configure SB4, pid
// 123, since 23:10:05"; other texts as they are.
std::string waitedFor(const std::string& holder) {
  size_t space = holder.find(' ');
  size_t open = holder.find(" (", space == std::string::npos ? 0 : space);
  if (space == std::string::npos || open == std::string::npos || holder.back() != ')') return holder;
  std::string pid = holder.substr(space + 1, open - space - 1);
  std::string inside = holder.substr(open + 2, holder.size() - open - 3);
  size_t since = inside.rfind(", since ");
  std::string what = since == std::string::npos ? inside : inside.substr(0, since);
  std::string when = since == std::string::npos ? "" : inside.substr(since);
  return holder.substr(0, space) + " " + what + ", pid " + pid + when;
}

std::string servesText(const AgentChoice& request) {
  char clock[16] = "";
  time_t t = time(nullptr);
  struct tm local;
  if (localtime_r(&t, &local)) strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return (request.what.empty() ? std::string("serving") : request.what) + ", since " + clock;
}

// Waits for the lock that another command holds; --wait bounds the wait
// (ETIMEDOUT).
Status waitForLock(ServeLock& lock, const char* role, const AgentChoice& request, const std::string& holder) {
  fprintf(stderr, "rapcm: waiting for %s, which serves %s; run rapcm-agentd to serve several commands at once\n",
          waitedFor(holder).c_str(), tavoRuntimeDir().c_str());
  if (request.waitSeconds < 0) return lock.acquire(role, true, servesText(request));
  // flock has no time limit: try again until the limit.
  const double end = now() + request.waitSeconds;
  for (;;) {
    Status locked = lock.acquire(role, false, servesText(request));
    if (locked.code() != EWOULDBLOCK) return locked;
    if (now() >= end)
      return Status::error(ETIMEDOUT, "gave up waiting for " + waitedFor(ServeLock::holder()) + " after " +
                                          std::to_string(request.waitSeconds) + " s (--wait)");
    pause100ms();
  }
}

}  // namespace

Status systemRootUsable(const std::string& root, const AgentChoice& request) {
  struct stat st;
  if (root != TAVO_DEFAULT_RUNTIME_DIR || request.mode == AgentMode::Embedded || lstat(root.c_str(), &st) == 0)
    return Status::OK();
  return Status::error(ECONNREFUSED, "no agent serves " + root +
                                         " (the system's runtime root): start rapcm-agentd (systemctl start "
                                         "rapcm-agentd.socket)");
}

bool parseAgentMode(const std::string& text, AgentMode& mode) {
  if (text == "daemon")
    mode = AgentMode::Daemon;
  else if (text == "embedded")
    mode = AgentMode::Embedded;
  else if (text == "auto")
    mode = AgentMode::Auto;
  else
    return false;
  return true;
}

Status useAgent(ServeLock& lock, ServedPlatform& embedded, const char* role, const AgentChoice& request) {
  const std::string socket = tavoAgentSocketPath();
  const std::string refused = noEmbeddedReason(request);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string holder = ServeLock::holder();
    if (request.mode == AgentMode::Embedded && heldBy(holder, RAPCM_ROLE_DAEMON))
      return Status::error(
          EBUSY, holder + " serves " + tavoRuntimeDir() + "; --agent=embedded needs a root nobody else serves");
    if (agentAnswers() && !heldBy(holder, RAPCM_ROLE_EMBEDDED)) return Status::OK();
    if (!refused.empty() && !servesOthers(holder)) return Status::error(ECONNREFUSED, noAgentText(request, refused));
    Status locked = refused.empty() ? lock.acquire(role, false, servesText(request))
                                    : Status::error(EWOULDBLOCK, "served by another");
    if (locked.code() == EWOULDBLOCK) {
      holder = ServeLock::holder();
      if (servesOthers(holder)) {
        if (awaitDaemon()) return Status::OK();
        if (servesOthers(ServeLock::holder())) {
          return Status::error(ECONNREFUSED, holder + " holds the runtime root " + tavoRuntimeDir() +
                                                 " but nothing answers at " + socket);
        }
        continue;
      }
      if (!refused.empty()) continue;
      locked = waitForLock(lock, role, request, holder);
    }
    if (!locked.ok()) return locked;
    if (agentAnswers()) {  // an agent that does not take the lock
      lock.release();
      return Status::OK();
    }
    Status started = embedded.start();
    if (!started.ok()) {
      lock.release();
      return started.prefixed("no agent answers at " + socket + " and the embedded one did not start: ");
    }
    return Status::OK();
  }
  return Status::error(ECONNREFUSED, refused.empty() ? "no agent answers at " + socket : noAgentText(request, refused));
}

pid_t agentServerPid() {
  std::string holder = ServeLock::holder();
  if (!servesOthers(holder)) return 0;
  // "rapcm-agentd 77 (relay to HOST)" has its first space at index 12; atol reads from 13 and
  // stops after 77.
  pid_t pid = pid_t(atol(holder.c_str() + holder.find(' ') + 1));
  return pid == getpid() ? 0 : pid;
}

std::string agentInUse(const AgentChoice& request) {
  tavoSetRuntimeDir(defaultRuntimeRoot("", true));
  const std::string root = tavoRuntimeDir();
  std::string holder = ServeLock::holder();
  const bool answers = agentAnswers();
  if (heldBy(holder, RAPCM_ROLE_DAEMON)) {
    if (request.mode == AgentMode::Embedded) return "none: " + holder + " serves " + root + " (--agent=embedded)";
    return answers ? holder : holder + ", not answering at " + tavoAgentSocketPath();
  }
  if (heldBy(holder, RAPCM_ROLE_MONITOR) && answers) return holder + ": its own simulated platform, while it runs";
  if (answers && holder.empty()) return "the agent at " + tavoAgentSocketPath();
  const std::string refused = noEmbeddedReason(request);
  if (!refused.empty()) return "none (exit 6): " + noAgentText(request, refused);
  if (heldBy(holder, RAPCM_ROLE_EMBEDDED))
    return "its own simulated platform, once " + waitedFor(holder) + " is done with " + root;
  return "its own simulated platform (none serves " + root + ")";
}

}  // namespace tavo
