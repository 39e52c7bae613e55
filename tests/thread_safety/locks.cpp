// Units that clang's lock analysis must reject, one per TAVO_CASE, and one
// it must accept: the annotated mutex, its scoped lock and condition
// variable say to the analysis what they do.

#include "plugin/platform/TavoThreadAnnotations.h"

class Queue {
 public:
  void put(int v) EXCLUDES(mu_) {
    TavoMutexLock lock(mu_);
    item_ = v;
    ready_ = true;
    lock.unlock();
    changed_.notifyAll();
  }

  int take() EXCLUDES(mu_) {
    TavoMutexLock lock(mu_);
    while (!ready_) changed_.wait(mu_);
    ready_ = false;
    return item_;
  }

  void both() EXCLUDES(mu_, innerMu_) {
    TavoMutexLock outer(mu_);
    TavoMutexLock inner(innerMu_);
    count_ = item_;
  }

#if defined(TAVO_CASE_UNLOCKED_READ)
  int peek() { return item_; }
#elif defined(TAVO_CASE_READ_AFTER_UNLOCK)
  int peek() EXCLUDES(mu_) {
    TavoMutexLock lock(mu_);
    lock.unlock();
    return item_;
  }
#elif defined(TAVO_CASE_WAIT_UNLOCKED)
  void await() { changed_.wait(mu_); }
#elif defined(TAVO_CASE_ORDER_REVERSED)
  void reversed() EXCLUDES(mu_, innerMu_) {
    TavoMutexLock inner(innerMu_);
    TavoMutexLock outer(mu_);
    count_ = item_;
  }
#elif defined(TAVO_CASE_CALL_UNLOCKED)
  void bump() REQUIRES(innerMu_) { ++count_; }
  void caller() { bump(); }
#endif

 private:
  TavoMutex mu_;
  TavoCondVar changed_;
  int item_ GUARDED_BY(mu_) = 0;
  bool ready_ GUARDED_BY(mu_) = false;
  TavoMutex innerMu_ ACQUIRED_AFTER(mu_);
  int count_ GUARDED_BY(innerMu_) = 0;
};

int main() {
  Queue q;
  q.put(1);
  q.both();
  return q.take() == 1 ? 0 : 1;
}
