#include "cli/status.h"

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>

namespace tavo {

std::string catalogueText(int id) {
  const char* text = tavoMsgText(id);
  if (text == nullptr) return "";
  std::string s(text);
  size_t slot = s.find('%');
  if (slot != std::string::npos) {
    // "mutex initialisation failed: error %d": the words before an argument
    // label it, so cut at the colon that introduces them.
    size_t colon = s.rfind(':', slot);
    // For the example above this leaves "mutex initialisation failed"; with no colon before the
    // slot the text ends at the slot itself, and the loop below drops the space left hanging.
    s.erase(colon != std::string::npos ? colon : slot);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.pop_back();
  return s;
}

std::string statusText(int status) {
  std::string text = catalogueText(status);
  if (!text.empty()) return text;
  switch (status) {
    case RAPCM_NACK:
      return "not confirmed";
    case RAPCM_INVAL:
      return "invalid attachment point or argument";
    case RAPCM_BUSY:
      return "attachment point busy";
    case RAPCM_NOTSUPP:
      return "operation not supported";
    case RAPCM_ERROR:
      return "operation failed";
    case RAPCM_INSUFFICIENT_CONDITION:
      return "not possible in the attachment point's present state";
    case 12:  // the board event posting's own allocation failure
      return "out of memory";
    default:
      return "failed with status " + std::to_string(status);
  }
}

// -1 and 1 are caught before statusText, which would look them up as message identifiers or agent
// results.
std::string riStatusText(int status) {
  switch (status) {
    case -1:
      return "the agent's resource snapshot is not valid";
    case 1:
      return "the resource information could not be built";
    default:
      return statusText(status);
  }
}

}  // namespace tavo
