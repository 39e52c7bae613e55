#ifndef BASE_LOG_THROTTLE_H
#define BASE_LOG_THROTTLE_H

// What keeps a flood of one kind of line out of the log: at most `lines` of
// them in each window, the rest only counted until the caller says how
// many there were. Not locked: its owner's lock or thread guards it.

#include <chrono>

namespace tavo {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LogThrottle(unsigned lines, Clock::duration window) : lines_(lines), window_(window) {}

  // Whether a line may go out at now. When a new window opens, held is the
  // count of lines held back before it, for the caller to tell once
  // (else 0).
  bool admit(Clock::time_point now, unsigned& held) {
    held = 0;
    if (now - start_ >= window_) {
      held = takeHeld();
      start_ = now;
      logged_ = 0;
    }
    if (logged_ >= lines_) {
      ++held_;
      return false;
    }
    ++logged_;
    return true;
  }
  // The lines held back and not yet told; the caller tells them at a stop.
  unsigned takeHeld() {
    unsigned n = held_;
    held_ = 0;
    return n;
  }

 private:
  const unsigned lines_;
  const Clock::duration window_;
  Clock::time_point start_{};
  unsigned logged_ = 0;
  unsigned held_ = 0;
};

}  // namespace tavo

#endif
