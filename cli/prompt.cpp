#include "prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "TavoSocket.h"
#include "output.h"
#include "shown_text.h"

namespace {

const char* shown(const char* text) { return text && *text ? text : "Continue?"; }

}  // namespace

Prompt::Prompt(bool yes, bool collect) : yes_(yes), collect_(collect) {
  confirm_.confirm = &Prompt::confirmRoutine;
  confirm_.app_data = this;
  message_.message_routine = &Prompt::messageRoutine;
  message_.app_data = this;
}

bool askTerminal(int fd, const char* text) {
  const std::string question = shownText(shown(text)) + " [y/N] ";
  tavoWriteAll(fd, question.data(), question.size());
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && (line[i] == 'y' || line[i] == 'Y');
}

int Prompt::confirmRoutine(void* appData, const char* text) {
  Prompt* self = static_cast<Prompt*>(appData);
  if (self->yes_) {
    fprintf(stderr, "%s [y/N] y (-y)\n", shownText(shown(text)).c_str());
    return 1;
  }
  // The terminal, not stdin: stdin may be a pipe feeding something else.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "rapcm: \"%s\" answered no: no terminal to ask (use -y to answer yes)\n",
            shownText(shown(text)).c_str());
    return 0;
  }
  bool answer = askTerminal(fd, text);
  close(fd);
  return answer ? 1 : 0;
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
