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

// Long enough not to spin on an exhausted machine, short enough that
// clients barely notice once it recovers.
constexpr std::chrono::milliseconds kBackOff{50};

// What accepting can wait out rather than end on.
bool passing(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EPROTO; }

}  // namespace

int acceptConnection(int listenFd) {
  static std::atomic<int64_t> lastLog{0};
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED && !passing(errno))) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (lastLog.exchange(now) != now) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, strerror(errno));
    std::this_thread::sleep_for(kBackOff);
  }
}

}  // namespace tavo
