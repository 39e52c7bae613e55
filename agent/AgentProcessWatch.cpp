#include "agent/AgentProcessWatch.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include "agent/AgentPeer.h"
#include "base/Threads.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavo {

namespace {

// The peer's own pidfd where the kernel gives it (it cannot name a process
// that reused the pid), else one opened on its SO_PEERCRED pid.
int peerPidfd(int fd) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  ucred peer;
  if (!agentPeerCredentials(fd, peer) || peer.pid <= 0) return -1;
  return int(syscall(SYS_pidfd_open, peer.pid, 0));
}

}  // namespace

AgentProcessWatch::~AgentProcessWatch() { stop(); }

Status AgentProcessWatch::start() {
  if (thread_.joinable()) return Status::OK();
  if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    Status s = Status::fromErrno(errno, "AgentServer: eventfd for the requesters' watch");
    TAVO_LOG_FAILURE(0, "%s", s.message());
    return s;
  }
  {
    TavoMutexLock lock(mu_);
    stopping_ = false;
  }
  return startThread(thread_, [this] { run(); });
}

void AgentProcessWatch::stop() {
  if (thread_.joinable()) {
    {
      TavoMutexLock lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

void AgentProcessWatch::wake() {
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full: the thread is woken already.
  }
}

AgentProcessWatch::Watching::Watching(AgentProcessWatch& watch, int fd) : watch_(watch) {
  if (watch_.wakeFd_ < 0) return;
  int pidfd = peerPidfd(fd);
  if (pidfd < 0) return;
  TavoMutexLock lock(watch_.mu_);
  entry_ = watch_.entries_.insert(watch_.entries_.end(), Entry{pidfd, fd});
  watched_ = true;
  watch_.wake();
}

AgentProcessWatch::Watching::~Watching() {
  if (!watched_) return;
  TavoMutexLock lock(watch_.mu_);
  close(entry_->pidfd);
  watch_.entries_.erase(entry_);
  // The thread may be polling the closed pidfd: it looks again.
  watch_.wake();
}

void AgentProcessWatch::Watching::alsoCut(int fd) {
  if (!watched_) return;
  TavoMutexLock lock(watch_.mu_);
  entry_->callbackFd = fd;
  if (fd >= 0 && entry_->exited) shutdown(fd, SHUT_RDWR);
}

bool AgentProcessWatch::Watching::exited() {
  if (!watched_) return false;
  TavoMutexLock lock(watch_.mu_);
  return entry_->exited;
}

void AgentProcessWatch::run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      TavoMutexLock lock(mu_);
      if (stopping_) return;
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const Entry& e : entries_)
        if (!e.exited) fds.push_back(pollfd{e.pidfd, POLLIN, 0});
    }
    int rc = poll(fds.data(), fds.size(), -1);
    TavoMutexLock lock(mu_);
    if (rc < 0) continue;
    if (fds[0].revents) {
      uint64_t count;
      if (read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing was signalled since the last read.
      }
    }
    // Only a pidfd still in the list is looked at: one whose connection
    // ended meanwhile is closed, and its number may be another's now.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (Entry& e : entries_) {
        if (e.pidfd != fds[i].fd || e.exited) continue;
        pollfd again{e.pidfd, POLLIN, 0};
        if (poll(&again, 1, 0) != 1 || !(again.revents & POLLIN)) continue;
        e.exited = true;
        shutdown(e.fd, SHUT_RDWR);
        if (e.callbackFd >= 0) shutdown(e.callbackFd, SHUT_RDWR);
      }
    }
  }
}

}  // namespace tavo
