#ifndef METRICS_CLIENT_H
#define METRICS_CLIENT_H

// What the metrics tests read a daemon's page with: one HTTP request per
// connection on loopback, every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/cli_process.h"

constexpr int kMetricsWaitMs = 30000;

inline int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

struct HttpReply {
  int status = -1;  // -1: no whole reply within the time
  std::string body;
};

// One request on a connection of its own, read to the server's close.
inline HttpReply http(uint16_t port, const std::string& method, const std::string& target,
                      int timeoutMs = kMetricsWaitMs) {
  HttpReply reply;
  int fd = connectLoopback(port);
  if (fd < 0) return reply;
  const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return reply;
  }
  std::string all;
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int64_t left = deadline - nowMs();
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
      close(fd);
      return reply;
    }
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return reply;
    }
    if (n == 0) break;
    all.append(buf, size_t(n));
  }
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 && all.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
  if (end == std::string::npos) return reply;
  reply.status = atoi(all.c_str() + 9);
  reply.body = all.substr(end + 4);
  return reply;
}

// The port the daemon said it serves metrics on, 0 when it said none.
inline uint16_t metricsPort(const CliDaemon& d) {
  static const std::regex at("metrics at http://127\\.0\\.0\\.1:([0-9]+)/metrics");
  std::smatch m;
  const std::string err = d.errText();
  return std::regex_search(err, m, at) ? uint16_t(std::stoi(m[1])) : 0;
}

#endif
