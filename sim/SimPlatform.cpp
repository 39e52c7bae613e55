// The state file: its text form, and reading and replacing it under the lock.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <vector>

#include <tavo/TavoLog.h>
#include "base/Files.h"
#include "plugin/platform/TavoSocket.h"
#include "sim/SimPlatform.h"

namespace tavo {

namespace {

const char kMagic[] = "tavo-sim-platform";
constexpr int kVersion = 1;
// Far beyond any real state file: a file this large is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

std::atomic<SimBeforeRenameHook> gBeforeRename{nullptr};

// Logs the failure once and returns it.
Status failed(Status s) {
  TAVO_LOG_FAILURE(0, "simulated platform: %s", s.message());
  return s;
}

// errno's failure of what on path.
Status sysFailure(const std::string& what, const std::string& path) {
  return Status::fromErrno(errno, what + " " + path);
}

// An flock on the lock file for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int how) {
    // The serving process's alone: anyone who could open it could flock it
    // and hold every reader and writer of the platform. fchmod mends one an
    // earlier version left open to others.
    Status opened = openRegularFile(path, O_RDWR | O_CREAT, 0600, fd_);
    if (!opened.ok()) {
      status_ = Status::error(opened.code(), "cannot open lock file " + opened.message());
      return;
    }
    if (fchmod(fd_, 0600) != 0) {
      status_ = sysFailure("cannot restrict", path);
      return;
    }
    while (flock(fd_, how) != 0) {
      if (errno == EINTR) continue;
      status_ = sysFailure("cannot lock", path);
      return;
    }
  }
  ~FileLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // OK when locked.
  const Status& status() const { return status_; }

 private:
  int fd_ = -1;
  Status status_;
};

// The file's bytes; ENOENT when there is no file, EBADMSG for an oversized
// one.
Status readAll(const std::string& path, std::string& text) {
  int fd = -1;
  Status opened = openRegularFile(path, O_RDONLY, 0, fd);
  if (!opened.ok()) return opened.prefixed("cannot open ");
  text.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status s = sysFailure("cannot read", path);
      close(fd);
      return s;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxStateBytes) {
      close(fd);
      return Status::error(EBADMSG, "larger than " + std::to_string(kMaxStateBytes) + " bytes");
    }
  }
  close(fd);
  return Status::OK();
}

Status parseBoardLine(const std::string& line, SimState& state, bool (&seen)[SIM_BOARDS]) {
  auto bad = [](const std::string& text) { return Status::error(EBADMSG, text); };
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
  return Status::OK();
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

Status simParseState(const std::string& text, SimState& state) {
  SimState parsed = SimState::defaults(0);
  bool seen[SIM_BOARDS] = {};
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto bad = [&](const std::string& what) {
    return Status::error(EBADMSG, "line " + std::to_string(lineNo) + ": " + what);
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
    Status board = parseBoardLine(line, parsed, seen);
    if (!board.ok()) return bad(board.message());
  }
  for (int i = 0; i < SIM_BOARDS; ++i) {
    if (!seen[i]) return Status::error(EBADMSG, "board " + simBoardName(i) + " missing");
  }
  state = parsed;
  return Status::OK();
}

SimPlatform::SimPlatform(const std::string& root)
    : root_(root),
      statePath_(root + "/platform.state"),
      tempPath_(root + "/platform.state.tmp"),
      lockPath_(root + "/platform.lock") {}

namespace {

const char kMoveAway[] = "move it away to start afresh from the default platform";

// The platform in the file, or the default when there is none (missing
// set). EBADMSG for a corrupt file (logged, as is any other failure).
// Caller holds the lock.
Status load(const std::string& path, SimState& state, bool& missing) {
  std::string text;
  Status read = readAll(path, text);
  missing = read.code() == ENOENT;
  if (missing) {
    state = SimState::defaults(::time(nullptr));
    return Status::OK();
  }
  if (read.ok()) read = simParseState(text, state);
  if (read.code() == EBADMSG)
    return failed(Status::error(
        EBADMSG, path + ": corrupt platform state, " + read.message() + "; refusing to use it (" + kMoveAway + ")"));
  if (!read.ok()) return failed(read);
  return Status::OK();
}

// Writes the new state beside the old one and renames it over, so that a
// reader or a crash sees either the old state or the new one, never part.
// Caller holds the exclusive lock, so one temporary name is enough; one left
// by a crash (or planted: a link must not be written through) is removed
// and made afresh.
// A failure is logged.
Status save(const std::string& root, const std::string& temp, const std::string& path, const SimState& state) {
  unlink(temp.c_str());
  int fd = -1;
  Status created = openRegularFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644, fd);
  if (!created.ok()) return failed(created.prefixed("cannot create "));
  const std::string text = simFormatState(state);
  if (tavoWriteAll(fd, text.data(), text.size()) != 0 || fsync(fd) != 0) {
    Status s = sysFailure("cannot write", temp);
    close(fd);
    unlink(temp.c_str());
    return failed(s);
  }
  close(fd);
  if (SimBeforeRenameHook hook = gBeforeRename) hook();
  if (rename(temp.c_str(), path.c_str()) != 0) {
    Status s = sysFailure("cannot rename over", path);
    unlink(temp.c_str());
    return failed(s);
  }
  // The rename itself is durable only once the directory is synced.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    Status s = sysFailure("cannot sync directory", root);
    if (dir >= 0) close(dir);
    return failed(s);
  }
  close(dir);
  return Status::OK();
}

// The platform in the file under lock; a lock not had is the failure.
Status loadLocked(const FileLock& lock, const std::string& path, SimState& state, bool& missing) {
  if (!lock.status().ok()) return failed(lock.status());
  return load(path, state, missing);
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

Status SimPlatform::read(SimState& state) const {
  FileLock lock(lockPath_, LOCK_SH);
  bool missing;
  Status loaded = loadLocked(lock, statePath_, state, missing);
  if (!loaded.ok()) return loaded;
  dropReleased(state);
  return Status::OK();
}

Status SimPlatform::update(const std::function<bool(SimState&)>& change) {
  FileLock lock(lockPath_, LOCK_EX);
  SimState state;
  bool missing;
  Status s = loadLocked(lock, statePath_, state, missing);
  if (!s.ok()) return s;
  std::vector<int> dropped = dropReleased(state);
  if (!change(state)) return Status::OK();
  s = save(root_, tempPath_, statePath_, state);
  if (!s.ok()) return s;
  // The file no longer holds those marks.
  TavoMutexLock released(released_->mu);
  for (int index : dropped) released_->boards.erase(index);
  return Status::OK();
}

Status SimPlatform::init() {
  FileLock lock(lockPath_, LOCK_EX);
  SimState state;
  bool missing;
  Status loaded = loadLocked(lock, statePath_, state, missing);
  if (!loaded.ok()) return loaded;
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
  return missing || stale != 0 ? save(root_, tempPath_, statePath_, state) : Status::OK();
}

}  // namespace tavo
