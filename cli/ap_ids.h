#ifndef CLI_AP_IDS_H
#define CLI_AP_IDS_H

// What the commands hand to and take from the entry points.

#include <stdlib.h>

#include <string>
#include <vector>

namespace tavo {

// The attachment points as the entry points take them: a null array for
// none, which the agent reads as "all".
class ApIds {
 public:
  explicit ApIds(const std::vector<std::string>& names) : copies_(names) {
    for (std::string& s : copies_) ptrs_.push_back(&s[0]);
  }
  int count() const { return int(ptrs_.size()); }
  char** array() { return ptrs_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> ptrs_;
};

// The agent's error text, taken over from the entry point.
inline std::string taken(char* errstring) {
  std::string text = errstring ? errstring : "";
  free(errstring);
  return text;
}

}  // namespace tavo

#endif
