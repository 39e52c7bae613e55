#ifndef CLI_PROMPT_H
#define CLI_PROMPT_H

// The confirm and message routines rapcm hands to the entry points. They
// run on the session's callback-server thread while the command waits.

#include <sys/types.h>

#include <string>
#include <vector>

#include <tavo/RapcmCallbackMsgs.h>

namespace tavo {

class Prompt {
 public:
  // yes: answer every confirm with yes without asking (-y). collect: keep
  // the agent's messages for JSON output instead of printing them.
  // agentPid: the process serving the agent when it is not this one (0).
  // quiet (-q): a question answered by -y is not shown.
  Prompt(bool yes, bool collect, pid_t agentPid, bool quiet = false);
  // Only once the entry point returned, its callback thread joined.
  ~Prompt();
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  rapcm_confirm* confirm() { return &confirm_; }
  rapcm_msg* message() { return &message_; }
  // Read only after the entry point returned: its callback thread is
  // joined by then.
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static int confirmRoutine(void* appData, const char* text);
  // Standard error held aside, and given back without the wire's line.
  void holdStderr();
  void releaseStderr();
  static int messageRoutine(void* appData, const char* text);

  bool yes_;
  bool collect_;
  bool quiet_;
  pid_t agentPid_;
  int savedStderr_ = -1;
  int heldStderr_ = -1;
  std::vector<std::string> messages_;
  rapcm_confirm confirm_;
  rapcm_msg message_;
};

enum class Answer { Yes, No, Interrupted, AgentGone };

// Asks text on the terminal fd with " [y/N] " and reads one line: Yes for
// an answer that starts with y or Y, No for anything else or end of file,
// Interrupted for Ctrl-C; AgentGone when agentGone (a descriptor, or -1)
// becomes readable first. Ends the line on the terminal when the user
// did not.
Answer askTerminal(int fd, const char* text, int agentGone);

}  // namespace tavo

#endif
