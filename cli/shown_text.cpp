/*
 * Rewrites text byte by byte into a form that a terminal shows without acting on it.
 */
#include "cli/shown_text.h"

#include <stdio.h>

namespace tavo {

std::string shownText(const std::string& text) {
  std::string out;
  size_t n = text.size() < kShownMax ? text.size() : kShownMax;
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test; unsigned,
    // UTF-8 text passes through whole.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1b) {
      out += "\\e";
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > n) out += " ... (" + std::to_string(text.size() - n) + " more bytes not shown)";
  return out;
}

}  // namespace tavo
