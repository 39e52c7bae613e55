#ifndef AGENT_PROCESS_WATCH_H
#define AGENT_PROCESS_WATCH_H

// The requesting processes of a server's connections, watched through their
// pidfds: when one exits, its connection (and the callback connection of
// its request, if any) is cut at once, whatever its children still hold
// of either. One thread watches every connection.

#include <sys/types.h>

#include <list>
#include <thread>

#include "base/Status.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class AgentProcessWatch {
  struct Entry {
    int pidfd;
    int fd;
    int callbackFd = -1;
    bool exited = false;
  };

 public:
  AgentProcessWatch() = default;
  ~AgentProcessWatch();  // stop()
  AgentProcessWatch(const AgentProcessWatch&) = delete;
  AgentProcessWatch& operator=(const AgentProcessWatch&) = delete;

  // OK, or the failed start (logged).
  Status start() EXCLUDES(mu_);
  // Joins the thread; every Watching must be gone.
  void stop() EXCLUDES(mu_);

  // While this lives, the exit of the process that opened fd (its
  // SO_PEERCRED pid) shuts fd down. Without a pidfd for it (an old kernel,
  // a process already gone) nothing is watched.
  class Watching {
   public:
    Watching(AgentProcessWatch& watch, int fd);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

    // fd is cut too on the exit (-1: no longer); the caller closes it only
    // after taking it back here.
    void alsoCut(int fd);
    bool exited();

   private:
    AgentProcessWatch& watch_;
    bool watched_ = false;
    std::list<Entry>::iterator entry_;
  };

 private:
  void run() EXCLUDES(mu_);
  void wake();

  int wakeFd_ = -1;
  TavoMutex mu_;  // held while cutting, so no connection closes meanwhile
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tavo

#endif
