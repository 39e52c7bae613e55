#ifndef METRICS_SERVER_H
#define METRICS_SERVER_H

// rapcm-agentd's --metrics endpoint: GET /metrics over HTTP (libmicrohttpd)
// in Prometheus' text format. One thread polls every connection without
// blocking, so a slow or stalled scraper holds one connection and the page
// it was given, nothing of the agent; connections are capped in all and per
// address like the agent's own.

#include <stdint.h>

#include <functional>
#include <string>

#include "base/Status.h"

struct MHD_Daemon;

namespace tavo {

// "PORT", ":PORT" (both on loopback), "ADDR:PORT" or "[ADDR6]:PORT"; EINVAL
// for anything else. Port 0 takes a free one.
struct MetricsAddress {
  std::string host;
  uint16_t port = 0;
  bool v6 = false;
};
Status parseMetricsAddress(const std::string& text, MetricsAddress& address);

class MetricsServer {
 public:
  // The page's text: called on the server's thread for every scrape.
  using Page = std::function<std::string()>;

  MetricsServer() = default;
  ~MetricsServer();  // stop()
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // A failure is logged.
  Status start(const MetricsAddress& address, Page page);
  // Closes the listening socket and every connection, joins the thread.
  void stop();
  // The port listened on (the one taken when 0 was asked for).
  uint16_t port() const { return port_; }

 private:
  Page page_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace tavo

#endif
