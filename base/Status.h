#ifndef BASE_STATUS_H
#define BASE_STATUS_H

// How the internal layers report a failure: an errno value and one line for
// a person, returned and checked by the caller. An errno becomes a Status in
// fromErrno alone, so its text is always written the same way. The design's
// C entry points keep their own statuses and never see one.

#include <string>
#include <utility>

namespace tavo {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  // code is an errno value (0 stands for EIO: a failure is never OK);
  // message says what failed and why.
  static Status error(int code, std::string message);
  // "<context>: <strerror(err)>".
  static Status fromErrno(int err, const std::string& context);

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The same failure, its message led by what it happened to.
  Status prefixed(const std::string& lead) const { return ok() ? *this : Status(code_, lead + message_); }

 private:
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code_ = 0;
  std::string message_;
};

}  // namespace tavo

#endif
