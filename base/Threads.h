#ifndef BASE_THREADS_H
#define BASE_THREADS_H

// Threads of the servers: started with the failure logged, and the finished
// ones of a client list joined without holding its lock.

#include <iterator>
#include <list>
#include <memory>
#include <mutex>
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

// Moves the finished clients (their done set under mu) out of clients and
// joins their threads outside the lock, so a client that is ending can still
// take mu on its way out.
template <typename Client>
void reapFinished(std::mutex& mu, std::list<std::unique_ptr<Client>>& clients) {
  std::list<std::unique_ptr<Client>> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = clients.begin(); it != clients.end();) {
      auto next = std::next(it);
      if ((*it)->done) done.splice(done.end(), clients, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread.join();
}

}  // namespace tavo

#endif
