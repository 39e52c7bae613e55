/*
 * Keeps a table of the sessions currently held, keyed by domain and session number, and converts
 * copies of it to and from text. An entry is made by open or openRemote, marked by working and
 * idle as operations start and finish, and erased by close. One mutex guards the table, and list
 * returns copies, so callers format or send them without the lock. Marking a session that has no
 * entry changes nothing.
 */
#include "agent/AgentHolders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "agent/AgentDispatch.h"
#include "agent/AgentHandler.h"

namespace tavo {

namespace {

// Enough for a command to be recognised; a long one is cut.
constexpr size_t kCommandMax = 256;

// One read of at most 256 bytes is enough for display. A process that has already gone, or has an
// empty command line, gives "" like an unknown pid.
std::string commandOf(pid_t pid) {
  if (pid <= 0) return "";
  int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[kCommandMax];
  ssize_t n = read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  // Built with an explicit length because /proc separates arguments with NUL bytes: "ls\0-l\0"
  // would otherwise stop at "ls", but ends up as "ls -l".
  std::string cmd(buf, size_t(n));
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  return cmd;
}

// Tabs and line ends would split the wire form; other control characters
// are the shower's to make visible.
std::string field(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\t' || c == '\n') c = ' ';
  return out;
}

int64_t now() { return int64_t(time(nullptr)); }

}  // namespace

// The user name and /proc lookups come before the lock, so slow ones do not hold up other
// sessions. An entry left under the same key is replaced.
void AgentHolders::open(const AgentSession& session, const ucred& peer) {
  AgentHolder h;
  h.domain = session.domain;
  h.session = session.session;
  h.uid = peer.uid;
  h.user = peer.uid == uid_t(-1) ? "" : agentUserName(peer.uid);
  h.pid = peer.pid;
  h.command = commandOf(peer.pid);
  h.since = now();
  TavoMutexLock lock(mu_);
  held_[{session.domain, session.session}] = std::move(h);
}

void AgentHolders::openRemote(const AgentSession& session, const std::string& via) {
  AgentHolder h;
  h.domain = session.domain;
  h.session = session.session;
  h.since = now();
  h.via = via;
  TavoMutexLock lock(mu_);
  held_[{session.domain, session.session}] = std::move(h);
}

void AgentHolders::working(const AgentSession& session, const std::string& operation, const AgentApIds& boards) {
  TavoMutexLock lock(mu_);
  auto it = held_.find({session.domain, session.session});
  if (it == held_.end()) return;
  it->second.operation = operation;
  it->second.boards.clear();
  // Null names are skipped, so boards can be shorter than the list passed.
  for (const AgentText& b : boards.names)
    if (b) it->second.boards.push_back(*b);
  it->second.workingSince = now();
}

void AgentHolders::idle(const AgentSession& session) {
  TavoMutexLock lock(mu_);
  auto it = held_.find({session.domain, session.session});
  if (it == held_.end()) return;
  it->second.operation.clear();
  it->second.boards.clear();
  it->second.workingSince = 0;
}

void AgentHolders::close(const AgentSession& session) {
  TavoMutexLock lock(mu_);
  held_.erase({session.domain, session.session});
}

std::vector<AgentHolder> AgentHolders::list(int domain, const ucred& asker) {
  std::vector<AgentHolder> out;
  const bool sees = asker.uid == 0 || asker.uid == geteuid();
  TavoMutexLock lock(mu_);
  for (const auto& kv : held_) {
    if (domain >= 0 && kv.second.domain != unsigned(domain)) continue;
    out.push_back(kv.second);
    // Only the copy in out is blanked; the table keeps the pid and command for askers entitled to
    // them.
    if (!sees && kv.second.uid != asker.uid) {
      out.back().pid = 0;
      out.back().command.clear();
    }
  }
  return out;
}

std::string agentPackHolders(const std::vector<AgentHolder>& holders) {
  std::string out;
  for (const AgentHolder& h : holders) {
    std::string boards;
    for (const std::string& b : h.boards) boards += (boards.empty() ? "" : " ") + field(b);
    // An unknown uid travels as 4294967295, which the cast to uid_t on unpacking turns back into
    // uid_t(-1).
    out += std::to_string(h.domain) + "\t" + std::to_string(h.session) + "\t" + std::to_string(int64_t(h.uid)) + "\t" +
           field(h.user) + "\t" + std::to_string(int64_t(h.pid)) + "\t" + field(h.command) + "\t" + field(h.operation) +
           "\t" + boards + "\t" + std::to_string(h.since) + "\t" + std::to_string(h.workingSince) + "\t" +
           field(h.via) + "\n";
  }
  return out;
}

std::vector<AgentHolder> agentUnpackHolders(const std::string& text) {
  std::vector<AgentHolder> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept, so "a\t\tb" gives "a", "" and "b" and later positions do not shift.
    // Ten tabs make the eleven fields required below.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() != 11) continue;
    AgentHolder h;
    char* end;
    // The whole field must be a number: "12x" fails at 'x', and "" needs its own test because
    // strtoll then leaves end at the terminator.
    auto number = [&](const std::string& s, int64_t& v) {
      v = strtoll(s.c_str(), &end, 10);
      return !s.empty() && *end == '\0';
    };
    int64_t domain, session, uid, pid;
    if (!number(f[0], domain) || !number(f[1], session) || !number(f[2], uid) || !number(f[4], pid) ||
        !number(f[8], h.since) || !number(f[9], h.workingSince) || domain < 0 || session < 0)
      continue;
    h.domain = unsigned(domain);
    h.session = uint32_t(session);
    h.uid = uid_t(uid);
    h.user = f[3];
    h.pid = pid_t(pid);
    h.command = f[5];
    h.operation = f[6];
    h.via = f[10];
    std::istringstream words(f[7]);
    for (std::string w; words >> w;) h.boards.push_back(w);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tavo
