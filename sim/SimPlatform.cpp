// The state file: its text form, and reading and replacing it under the lock.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <vector>

#include <tavo/TavoLog.h>
#include "agent/AgentFiles.h"
#include "plugin/platform/TavoSocket.h"
#include "sim/SimPlatform.h"

namespace tavo {

namespace {

const char kMagic[] = "tavo-sim-platform";
constexpr int kVersion = 1;
// Far beyond any real state file: a file this large is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

std::atomic<SimBeforeRenameHook> gBeforeRename{nullptr};

// Logs why once and returns code.
int fail(std::string& why, const std::string& text, int code) {
  why = text;
  TAVO_LOG_FAILURE(0, "simulated platform: %s", why);
  return code;
}

std::string sysText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// An flock on the lock file for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int how) {
    std::string why;
    fd_ = agentOpenFile(path, O_RDWR | O_CREAT, 0644, why);
    if (fd_ < 0) {
      errno_ = errno;
      error_ = "cannot open lock file " + why;
      return;
    }
    while (flock(fd_, how) != 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      error_ = sysText("cannot lock", path);
      return;
    }
  }
  ~FileLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 when locked, else the errno, with error() telling why.
  int status() const { return errno_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  std::string error_;
};

// 0 with the file's bytes, ENOENT when there is no file, else an errno
// (EBADMSG for an oversized file) with why.
int readAll(const std::string& path, std::string& text, std::string& why) {
  std::string whyNot;
  int fd = agentOpenFile(path, O_RDONLY, 0, whyNot);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT) why = "cannot open " + whyNot;
    return err;
  }
  text.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      why = sysText("cannot read", path);
      close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxStateBytes) {
      why = "larger than " + std::to_string(kMaxStateBytes) + " bytes";
      close(fd);
      return EBADMSG;
    }
  }
  close(fd);
  return 0;
}

bool parseBoardLine(const std::string& line, SimState& state, bool (&seen)[SIM_BOARDS], std::string& why) {
  auto bad = [&why](const std::string& text) {
    why = text;
    return false;
  };
  std::istringstream in(line);
  std::string name, domain, r, o, c, busy, time, extra;
  if (!(in >> name >> domain >> r >> o >> c >> busy >> time) || (in >> extra))
    return bad("expected 7 fields: board domain receptacle occupant condition busy-pid status-time");
  int index = simBoardIndex(name.c_str());
  if (index < 0) return bad("unknown board '" + name + "'");
  if (seen[index]) return bad("board " + name + " listed twice");
  seen[index] = true;
  SimBoard& b = state.boards[index];
  if (domain == "-") {
    b.domain = SIM_NO_DOMAIN;
  } else if (domain.size() == 1 && domain[0] >= 'A' && domain[0] < 'A' + TAVO_NUM_DOMAINS) {
    b.domain = domain[0] - 'A';
  } else {
    return bad("bad domain '" + domain + "' (A to R, or -)");
  }
  if (!simParseReceptacle(r, b.receptacle)) return bad("bad receptacle state '" + r + "'");
  if (!simParseOccupant(o, b.occupant)) return bad("bad occupant state '" + o + "'");
  if (!simParseCondition(c, b.condition)) return bad("bad condition '" + c + "'");
  char* end = nullptr;
  if (busy == "-") {
    b.busyPid = 0;
  } else {
    long pid = strtol(busy.c_str(), &end, 10);
    if (*end || pid <= 0 || pid > INT32_MAX) return bad("bad busy pid '" + busy + "'");
    b.busyPid = static_cast<pid_t>(pid);
  }
  errno = 0;
  long long t = strtoll(time.c_str(), &end, 10);
  if (*end || t < 0 || errno == ERANGE) return bad("bad status time '" + time + "'");
  b.statusTime = t;
  if (b.configured() && b.receptacle != SimReceptacle::Connected) return bad(name + " is configured but not connected");
  if (b.configured() && b.domain == SIM_NO_DOMAIN) return bad(name + " is configured but unassigned");
  return true;
}

}  // namespace

void simPlatformSetBeforeRenameHook(SimBeforeRenameHook hook) { gBeforeRename = hook; }

std::string simFormatState(const SimState& state) {
  std::ostringstream out;
  out << kMagic << ' ' << kVersion << '\n' << "# board domain receptacle occupant condition busy-pid status-time\n";
  for (const SimBoard& b : state.boards) {
    out << b.name() << ' ';
    if (b.domain == SIM_NO_DOMAIN) {
      out << '-';
    } else {
      out << tavoDomainLetter(b.domain);
    }
    out << ' ' << simReceptacleText(b.receptacle) << ' ' << simOccupantText(b.occupant) << ' '
        << simConditionText(b.condition) << ' ';
    if (b.busy()) {
      out << b.busyPid;
    } else {
      out << '-';
    }
    out << ' ' << b.statusTime << '\n';
  }
  return out.str();
}

bool simParseState(const std::string& text, SimState& state, std::string& why) {
  SimState parsed = SimState::defaults(0);
  bool seen[SIM_BOARDS] = {};
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto bad = [&](const std::string& what) {
    why = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  if (!std::getline(in, line)) return bad("empty file");
  ++lineNo;
  if (line.find('\0') != std::string::npos) return bad("NUL byte in the line");
  std::istringstream head(line);
  std::string magic, version, extra;
  if (!(head >> magic >> version) || magic != kMagic || (head >> extra))
    return bad(std::string("not a platform state file (expected \"") + kMagic + " " + std::to_string(kVersion) + "\")");
  if (version != std::to_string(kVersion)) return bad("unsupported version " + version);
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.find('\0') != std::string::npos) return bad("NUL byte in the line");
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string what;
    if (!parseBoardLine(line, parsed, seen, what)) return bad(what);
  }
  for (int i = 0; i < SIM_BOARDS; ++i) {
    if (!seen[i]) {
      why = "board " + simBoardName(i) + " missing";
      return false;
    }
  }
  state = parsed;
  return true;
}

SimPlatform::SimPlatform(const std::string& root)
    : root_(root),
      statePath_(root + "/platform.state"),
      tempPath_(root + "/platform.state.tmp"),
      lockPath_(root + "/platform.lock") {}

namespace {

const char kMoveAway[] = "move it away to start afresh from the default platform";

// The platform in the file, or the default when there is none (missing
// set). 0, EBADMSG for a corrupt file, or an errno. Caller holds the lock.
int load(const std::string& path, SimState& state, bool& missing, std::string& why) {
  std::string text;
  int rc = readAll(path, text, why);
  missing = rc == ENOENT;
  if (missing) {
    state = SimState::defaults(::time(nullptr));
    return 0;
  }
  std::string what;
  if (rc == EBADMSG || (rc == 0 && !simParseState(text, state, what))) {
    if (rc == EBADMSG) what = why;
    return fail(why, path + ": corrupt platform state, " + what + "; refusing to use it (" + kMoveAway + ")", EBADMSG);
  }
  if (rc != 0) return fail(why, why, rc);
  return 0;
}

// Writes the new state beside the old one and renames it over, so that a
// reader or a crash sees either the old state or the new one, never part.
// Caller holds the exclusive lock, so one temporary name is enough; one left
// by a crash (or planted: a link must not be written through) is removed
// and made afresh.
// 0 or an errno.
int save(const std::string& root, const std::string& temp, const std::string& path, const SimState& state,
         std::string& why) {
  unlink(temp.c_str());
  std::string whyNot;
  int fd = agentOpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644, whyNot);
  if (fd < 0) return fail(why, "cannot create " + whyNot, errno);
  const std::string text = simFormatState(state);
  if (tavoWriteAll(fd, text.data(), text.size()) != 0 || fsync(fd) != 0) {
    int err = errno;
    std::string reason = sysText("cannot write", temp);
    close(fd);
    unlink(temp.c_str());
    return fail(why, reason, err);
  }
  close(fd);
  if (SimBeforeRenameHook hook = gBeforeRename) hook();
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::string text = sysText("cannot rename over", path);
    unlink(temp.c_str());
    return fail(why, text, err);
  }
  // The rename itself is durable only once the directory is synced.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    int err = errno;
    std::string text = sysText("cannot sync directory", root);
    if (dir >= 0) close(dir);
    return fail(why, text, err);
  }
  close(dir);
  return 0;
}

}  // namespace

std::vector<int> SimPlatform::dropReleased(SimState& state) const {
  TavoMutexLock lock(released_->mu);
  std::vector<int> dropped;
  for (int index : released_->boards) {
    SimBoard& b = state.boards[index];
    if (b.busyPid == getpid()) b.busyPid = 0;
    dropped.push_back(index);
  }
  return dropped;
}

void SimPlatform::releaseBusy(int index) {
  if (index < 0 || index >= SIM_BOARDS) return;
  TavoMutexLock lock(released_->mu);
  released_->boards.insert(index);
}

bool SimPlatform::read(SimState& state, std::string& why) const {
  FileLock lock(lockPath_, LOCK_SH);
  if (lock.status() != 0) return fail(why, lock.error(), lock.status()) == 0;
  bool missing;
  if (load(statePath_, state, missing, why) != 0) return false;
  dropReleased(state);
  return true;
}

bool SimPlatform::update(const std::function<bool(SimState&)>& change, std::string& why) {
  FileLock lock(lockPath_, LOCK_EX);
  if (lock.status() != 0) return fail(why, lock.error(), lock.status()) == 0;
  SimState state;
  bool missing;
  if (load(statePath_, state, missing, why) != 0) return false;
  std::vector<int> dropped = dropReleased(state);
  if (!change(state)) return true;
  if (save(root_, tempPath_, statePath_, state, why) != 0) return false;
  // The file no longer holds those marks.
  TavoMutexLock released(released_->mu);
  for (int index : dropped) released_->boards.erase(index);
  return true;
}

int SimPlatform::init(std::string& why) {
  FileLock lock(lockPath_, LOCK_EX);
  if (lock.status() != 0) return fail(why, lock.error(), lock.status());
  SimState state;
  bool missing;
  if (int rc = load(statePath_, state, missing, why)) return rc;
  // Only the server marks boards busy, and this one has just started: every
  // mark in the file is left by an earlier one (its pid may well be ours, as
  // a restarted container's first process).
  int stale = 0;
  for (SimBoard& b : state.boards) {
    stale += b.busy();
    b.busyPid = 0;
  }
  if (stale != 0)
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "simulated platform: %s busy marks left by an earlier server dropped",
             std::to_string(stale));
  return missing || stale != 0 ? save(root_, tempPath_, statePath_, state, why) : 0;
}

}  // namespace tavo
