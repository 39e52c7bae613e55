#include "runtime/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tavo {

void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself, the lower ones being open.
    int got = open("/dev/null", O_RDONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

}  // namespace tavo
