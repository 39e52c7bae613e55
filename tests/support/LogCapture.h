/*
 * Has the log hook append records to a mutex-guarded vector; queries work on copies, so a test can
 * search them while other threads go on logging.
 */
#ifndef TESTS_LOG_CAPTURE_H
#define TESTS_LOG_CAPTURE_H

// Captures every logged record in process while alive.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>

class LogCapture {
 public:
  // The body runs after mu_ and records_ are built, so the hook can append at once.
  LogCapture() { tavoLogSetHook(&LogCapture::hook, this); }
  ~LogCapture() { tavoLogSetHook(nullptr, nullptr); }

  std::vector<TavoLogRecord> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Records whose identifier is id (pass the variable's value).
  std::vector<TavoLogRecord> with(int id) {
    std::vector<TavoLogRecord> out;
    // records() takes mu_ itself, and std::mutex is not recursive, so holding the lock here would
    // deadlock.
    for (auto& r : records())
      if (r.id == id) out.push_back(r);
    return out;
  }
  bool contains(const std::string& needle) {
    auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const TavoLogRecord& r) { return r.text.find(needle) != std::string::npos; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  static void hook(const TavoLogRecord& r, void* arg) {
    auto* self = static_cast<LogCapture*>(arg);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->records_.push_back(r);
  }
  std::mutex mu_;
  std::vector<TavoLogRecord> records_;
};

#endif
