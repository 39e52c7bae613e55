#ifndef CLI_SHOWN_TEXT_H
#define CLI_SHOWN_TEXT_H

// Text from the user or the agent as rapcm shows it on a terminal.

#include <string>

namespace tavo {

// Control characters (and DEL) as \n, \t, \e or \xHH, so nothing that was
// typed or received can move the cursor or switch the terminal; cut after
// kShownMax bytes with a note of how much was left out.
constexpr size_t kShownMax = 512;
std::string shownText(const std::string& text);

}  // namespace tavo

#endif
