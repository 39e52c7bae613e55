#ifndef CLI_PROMPT_H
#define CLI_PROMPT_H

// The confirm and message routines rapcm hands to the entry points. They
// run on the session's callback-server thread while the command waits.

#include <string>
#include <vector>

#include <tavo/RapcmCallbackMsgs.h>

class Prompt {
 public:
  // yes: answer every confirm with yes without asking (-y). collect: keep
  // the agent's messages for JSON output instead of printing them.
  explicit Prompt(bool yes, bool collect = false);

  rapcm_confirm* confirm() { return &confirm_; }
  rapcm_msg* message() { return &message_; }
  // Read only after the entry point returned: its callback thread is
  // joined by then.
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static int confirmRoutine(void* appData, const char* text);
  static int messageRoutine(void* appData, const char* text);

  bool yes_;
  bool collect_;
  std::vector<std::string> messages_;
  rapcm_confirm confirm_;
  rapcm_msg message_;
};

// Asks text on the terminal fd with " [y/N] " and reads one line: true for
// an answer that starts with y or Y, false for anything else or end of file.
bool askTerminal(int fd, const char* text);

#endif
