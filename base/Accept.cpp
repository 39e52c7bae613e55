#include "base/Accept.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <tavo/TavoLog.h>

namespace tavo {

namespace {

// The machine is out of something: worth a line, and a pause.
bool exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

}  // namespace

bool acceptEnds(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

int acceptConnection(int listenFd) {
  static std::atomic<int64_t> lastLog{0};
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || acceptEnds(errno)) return fd;
    // A signal, or a connection that went (or the network under it): the
    // next one is taken at once.
    if (!exhausted(errno)) continue;
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (lastLog.exchange(now) != now) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, strerror(errno));
    std::this_thread::sleep_for(kAcceptBackOff);
  }
}

}  // namespace tavo
