#include "prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "TavoSocket.h"

namespace {

const char* shown(const char* text) { return text && *text ? text : "Continue?"; }

}  // namespace

Prompt::Prompt(bool yes) : yes_(yes) {
  confirm_.confirm = &Prompt::confirmRoutine;
  confirm_.app_data = this;
  message_.message_routine = &Prompt::messageRoutine;
  message_.app_data = this;
}

bool askTerminal(int fd, const char* text) {
  const std::string question = std::string(shown(text)) + " [y/N] ";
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
    fprintf(stderr, "%s [y/N] y (-y)\n", shown(text));
    return 1;
  }
  // The terminal, not stdin: stdin may be a pipe feeding something else.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "rapcm: \"%s\" answered no: no terminal to ask (use -y to answer yes)\n", shown(text));
    return 0;
  }
  bool answer = askTerminal(fd, text);
  close(fd);
  return answer ? 1 : 0;
}

int Prompt::messageRoutine(void*, const char* text) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  fputs(text, stdout);
  if (n == 0 || text[n - 1] != '\n') fputc('\n', stdout);
  fflush(stdout);
  return 0;
}
