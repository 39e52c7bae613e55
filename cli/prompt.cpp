#include "cli/prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "cli/output.h"
#include "cli/shown_text.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

const char* shown(const char* text) { return text && *text ? text : "Continue?"; }

}  // namespace

Prompt::Prompt(bool yes, bool collect, pid_t agentPid, bool quiet)
    : yes_(yes), collect_(collect), quiet_(quiet), agentPid_(agentPid) {
  confirm_.confirm = &Prompt::confirmRoutine;
  confirm_.app_data = this;
  message_.message_routine = &Prompt::messageRoutine;
  message_.app_data = this;
}

Prompt::~Prompt() { releaseStderr(); }

// An answer to an agent that went away cannot be sent, and the wire says so
// on stderr ("error sending message number 1") between the command's own
// lines, on the callback thread. What reaches stderr until the entry point
// returns is held in memory and given back without that line.
void Prompt::holdStderr() {
  if (savedStderr_ >= 0) return;
  int held = memfd_create("rapcm-stderr", MFD_CLOEXEC);
  int saved = held >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
    if (held >= 0) close(held);
    if (saved >= 0) close(saved);
    return;
  }
  savedStderr_ = saved;
  heldStderr_ = held;
}

void Prompt::releaseStderr() {
  if (savedStderr_ < 0) return;
  fflush(stderr);
  dup2(savedStderr_, STDERR_FILENO);
  close(savedStderr_);
  savedStderr_ = -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(heldStderr_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
  close(heldStderr_);
  heldStderr_ = -1;
  std::string kept;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (line.rfind("error sending message number ", 0) != 0) kept += line;
    start = end;
  }
  if (!kept.empty()) tavoWriteAll(STDERR_FILENO, kept.data(), kept.size());
}

namespace {

constexpr char kInterrupt = 0x03;  // Ctrl-C

// Ctrl-C ends the line as Return does, instead of raising SIGINT: the
// answer is then no and the command ends as the agent says, with the
// terminal as it was. False when fd's settings cannot be changed.
class InterruptAsAnswer {
 public:
  explicit InterruptAsAnswer(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~tcflag_t(ISIG);
    t.c_cc[VEOL] = kInterrupt;
    active_ = tcsetattr(fd, TCSANOW, &t) == 0;
  }
  ~InterruptAsAnswer() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  termios saved_;
  bool active_ = false;
};

}  // namespace

Answer askTerminal(int fd, const char* text, int agentGone) {
  const std::string question = shownText(shown(text)) + " [y/N] ";
  InterruptAsAnswer interruptible(fd);
  tavoWriteAll(fd, question.data(), question.size());
  std::string line;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {agentGone, POLLIN, 0}};
    int rc = poll(p, agentGone >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && agentGone >= 0 && p[1].revents) {
      tavoWriteAll(fd, "\n", 1);
      return Answer::AgentGone;
    }
    char c;
    ssize_t n = rc > 0 ? read(fd, &c, 1) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Ctrl-D: what follows starts on a line of its own.
      tavoWriteAll(fd, "\n", 1);
      break;
    }
    if (c == '\n') break;
    if (c == kInterrupt) {
      tavoWriteAll(fd, "\n", 1);
      return Answer::Interrupted;
    }
    line += c;
  }
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && (line[i] == 'y' || line[i] == 'Y') ? Answer::Yes : Answer::No;
}

int Prompt::confirmRoutine(void* appData, const char* text) {
  Prompt* self = static_cast<Prompt*>(appData);
  if (self->yes_) {
    if (!self->quiet_) fprintf(stderr, "%s [y/N] y (-y)\n", shownText(shown(text)).c_str());
    return 1;
  }
  // The terminal, not stdin: stdin may be a pipe feeding something else.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "rapcm: \"%s\" answered no: no terminal to ask (use -y to answer yes)\n",
            shownText(shown(text)).c_str());
    return 0;
  }
  // An agent of another process that dies leaves nobody to take the
  // answer: its end, not the user, ends the question.
  int agentGone = self->agentPid_ > 0 ? int(syscall(SYS_pidfd_open, self->agentPid_, 0)) : -1;
  Answer answer = askTerminal(fd, text, agentGone);
  if (agentGone >= 0) close(agentGone);
  close(fd);
  if (answer == Answer::AgentGone) {
    fprintf(stderr, "rapcm: the agent (pid %d) went away; not waiting for the answer\n", int(self->agentPid_));
    self->holdStderr();
  }
  return answer == Answer::Yes ? 1 : 0;
}

int Prompt::messageRoutine(void* appData, const char* text) {
  if (text == nullptr) return 0;
  Prompt* self = static_cast<Prompt*>(appData);
  if (self->collect_) {
    self->messages_.push_back(text);
    return 0;
  }
  // Line by line, so a message of several lines stays readable while
  // nothing else in it reaches the terminal as it came.
  std::string rest(text);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1))
    fprintf(stdout, "%s\n", shownText(rest.substr(0, nl)).c_str());
  fprintf(stdout, "%s\n", shownText(rest).c_str());
  flushOutput();
  return 0;
}

}  // namespace tavo
