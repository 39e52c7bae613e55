#ifndef TAVO_THREAD_ANNOTATIONS_H
#define TAVO_THREAD_ANNOTATIONS_H

// Locks that clang's -Wthread-safety checks: each guarded member names its
// mutex (GUARDED_BY), each function that needs one held says so (REQUIRES),
// and the lock order is written as ACQUIRED_AFTER. libstdc++'s std::mutex
// carries no annotations, so the guarded code locks a TavoMutex through a
// TavoMutexLock and waits on a TavoCondVar. Other compilers see plain
// mutexes.
//
// The analysis cannot follow a condition variable's predicate lambda, so
// waits are written as loops: while (!ready_) cv_.wait(mu_);

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TAVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") TavoMutex {
 public:
  TavoMutex() = default;
  TavoMutex(const TavoMutex&) = delete;
  TavoMutex& operator=(const TavoMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis what a caller's contract already guarantees.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TavoCondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY TavoMutexLock {
 public:
  explicit TavoMutexLock(TavoMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~TavoMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  TavoMutexLock(const TavoMutexLock&) = delete;
  TavoMutexLock& operator=(const TavoMutexLock&) = delete;

  // Gives the mutex up before the scope ends, for the paths that log or
  // call out after their guarded work.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  TavoMutex& mu_;
  bool held_ = true;
};

// Waits give the mutex up and take it back before they return, which the
// analysis does not need to see: the caller holds it before and after.
class TavoCondVar {
 public:
  void wait(TavoMutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed first.
  template <class Clock, class Duration>
  bool waitUntil(TavoMutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(TavoMutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

#endif
