#ifndef BASE_THREADS_H
#define BASE_THREADS_H

// Threads of the servers: started with the failure logged, and the finished
// ones of a client list joined without holding its lock.

#include <iterator>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <tavo/TavoLog.h>
#include "base/Status.h"

namespace tavo {

// Starts thread running fn; a failed start is logged.
template <typename Fn>
Status startThread(std::thread& thread, Fn&& fn) {
  try {
    thread = std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    TAVO_LOG_FAILURE(PTHREAD_CREATE_FAILED, e.code().value());
    return Status::fromErrno(e.code().value(), "cannot start a thread");
  }
  return Status::OK();
}

// The finished clients (their done set under the owner's lock, which the
// caller holds), moved out of clients so that their threads are joined
// outside the lock: a client that is ending can still take it on its way
// out.
template <typename Client>
std::list<std::unique_ptr<Client>> takeFinished(std::list<std::unique_ptr<Client>>& clients) {
  std::list<std::unique_ptr<Client>> done;
  for (auto it = clients.begin(); it != clients.end();) {
    auto next = std::next(it);
    if ((*it)->done) done.splice(done.end(), clients, it);
    it = next;
  }
  return done;
}

template <typename Client>
void joinFinished(std::list<std::unique_ptr<Client>>& done) {
  for (auto& c : done) c->thread.join();
}

}  // namespace tavo

#endif
