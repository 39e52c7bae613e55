#include "remote/RemoteNet.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tavo {

int remoteMsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : int(left);
}

namespace {

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

bool resolve(const std::string& host, unsigned port, bool passive, AddrList& list, std::string& why) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE an empty host means every local address. AI_ADDRCONFIG leaves out address
  // families this machine has no address for.
  hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &list.head);
  if (rc != 0) why = "cannot resolve " + host + ": " + gai_strerror(rc);
  return rc == 0;
}

// The connect of one address, within timeoutMs: 0 or an errno value.
int connectOne(int fd, const addrinfo* ai, int timeoutMs) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p = {fd, POLLOUT, 0};
    // A signal does not restart the time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc;
    do rc = poll(&p, 1, remoteMsUntil(deadline));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

void remoteNoDelay(int fd) {
  int one = 1;
  // The result is not checked: without the option frames still arrive, only later.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// host and port may already be overwritten when this returns false. "[::1]:7500" gives host "::1"
// and port 7500; a bare "::1" is split at its first colon and fails as a bad port, so IPv6
// addresses need the brackets.
bool remoteParseAddress(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port,
                        std::string& why) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) {
      why = "unclosed '[' in " + text;
      return false;
    }
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    // Without a colon the length is npos, which takes the whole text.
    host = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  port = defaultPort;
  if (!rest.empty()) {
    char* end = nullptr;
    // 70000 is just a value above 65535 that sends a lone ":" or text after "]" without a colon to
    // the error below. The check on end rejects trailing characters, as in "80x".
    unsigned long p = rest[0] == ':' && rest.size() > 1 ? strtoul(rest.c_str() + 1, &end, 10) : 70000;
    if (p > 65535 || end == nullptr || *end != '\0') {
      why = "bad port in " + text;
      return false;
    }
    port = unsigned(p);
  }
  if (host.empty()) {
    why = "no host in " + text;
    return false;
  }
  return true;
}

namespace {

// Hands a fresh socket of each resolved address in turn to use, which
// returns 0 to keep it or an errno; the first kept socket, else -1 with err
// the last failure.
template <typename Use>
int firstUsable(const AddrList& list, int& err, Use use) {
  // Stands if the list yields no address to try.
  err = EADDRNOTAVAIL;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    err = use(fd, ai);
    if (err == 0) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

int remoteConnect(const std::string& host, unsigned port, int timeoutMs, std::string& why) {
  AddrList list;
  if (!resolve(host, port, false, list, why)) return -1;
  int err;
  int fd = firstUsable(list, err, [&](int fd, addrinfo* ai) {
    int rc = connectOne(fd, ai, timeoutMs);
    if (rc == 0) remoteNoDelay(fd);
    return rc;
  });
  if (fd < 0) {
    why = "cannot connect to " + host + ":" + std::to_string(port) + ": " + strerror(err);
    // Set last, since building the text above may change errno.
    errno = err;
  }
  return fd;
}

int remoteListen(const std::string& host, unsigned port, unsigned& boundPort, std::string& why) {
  AddrList list;
  if (!resolve(host, port, true, list, why)) return -1;
  int err;
  int fd = firstUsable(list, err, [&](int fd, addrinfo* ai) {
    int one = 1;
    // Lets a restarted platform bind its port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) return errno;
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    // Asks for the real port, as the kernel picks one when port is 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
  });
  if (fd < 0) why = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(err);
  return fd;
}

}  // namespace tavo
