/*
 * Answers HTTP scrapes on a single libmicrohttpd thread. parseMetricsAddress turns the text of an
 * address into a checked one, and start() builds the socket address from that and passes the
 * MetricsServer itself to the request handler. A request for /metrics calls page_ on the library's
 * thread and leaves through reply(), while the library's own messages come back through logMhd.
 * What the page function refers to must therefore stay alive until stop() has ended that thread.
 */
#include "daemon/metrics_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <tavo/TavoLog.h>
#include "agent/AgentListener.h"
#include "base/LogThrottle.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

namespace {

// A scraper that sends nothing for this long loses its connection.
constexpr unsigned kIdleSeconds = 10;
// What one connection may hold for its request; a scrape sends only a few
// headers.
constexpr size_t kConnectionMemory = 32 * 1024;

// The server's own lines, as many as a peer makes it write ("reached
// connection limit" for each connection past the caps): a flood of them is
// counted, not logged line by line.
TavoMutex gLogMu;
LogThrottle gLog GUARDED_BY(gLogMu){20, std::chrono::seconds(10)};

void logMhd(void*, const char* fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  size_t n = strlen(line);
  while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  unsigned held = 0;
  bool admitted;
  {
    // The lock covers only the throttle's bookkeeping; the log lines are written after it is
    // released.
    TavoMutexLock lock(gLogMu);
    admitted = gLog.admit(std::chrono::steady_clock::now(), held);
  }
  // Tested apart from admitted: a count handed back is reported even when this line is itself held
  // back.
  if (held) TAVO_LOG(TAVO_CLASS_WARNING, 0, "metrics: %u more lines not logged one by one", held);
  if (admitted) TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s", std::string("metrics: ") + line);
}

MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  // The body can be a temporary that dies when the handler returns, before the library has sent
  // it, hence the copy. For HEAD the library sends only the headers.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  // MHD_NO makes the library close the connection without an answer.
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result rc = MHD_queue_response(connection, status, response);
  // Drops our reference only; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return rc;
}

}  // namespace

// Splits the text, then checks the port and after it the host. address is written only when both
// are good, so a failure leaves it unchanged. "9100" has no colon: it is all port, and the host
// becomes 127.0.0.1.
Status parseMetricsAddress(const std::string& text, MetricsAddress& address) {
  std::string host, port = text;
  size_t colon = text.rfind(':');
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Status::error(EINVAL, "'" + text + "' is not [ADDR]:PORT");
    }
    // In "[::1]:9100" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  errno = 0;
  unsigned long n = port.empty() ? 0 : strtoul(port.c_str(), &end, 10);
  // The empty port comes first because end is still null then. strtoul would accept a sign, so
  // port[0] is looked at too, and 65536 would wrap to 0 in the uint16_t below.
  if (port.empty() || *end != '\0' || errno != 0 || n > 65535 || port[0] == '-' || port[0] == '+') {
    return Status::error(EINVAL, "'" + text + "' has no port number");
  }
  if (host.empty()) host = "127.0.0.1";
  in6_addr six;
  in_addr four;
  // Numeric forms only, so no name lookup can block here: "localhost" is refused.
  if (inet_pton(AF_INET, host.c_str(), &four) == 1)
    address.v6 = false;
  else if (inet_pton(AF_INET6, host.c_str(), &six) == 1)
    address.v6 = true;
  else {
    return Status::error(EINVAL, "'" + host + "' is not a numeric IPv4 or IPv6 address");
  }
  address.host = host;
  address.port = uint16_t(n);
  return Status::OK();
}

MetricsServer::~MetricsServer() { stop(); }

Status MetricsServer::start(const MetricsAddress& address, Page page) {
  if (daemon_) return Status::error(EALREADY, "already serving metrics");
  // Set before the daemon exists, since its thread may call it at once.
  page_ = std::move(page);
  sockaddr_storage ss{};
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
  }
  // Captures nothing, so it converts to the plain function pointer the library takes; the object
  // arrives as cls.
  auto handler = [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char*, size_t*, void**) -> MHD_Result {
    auto* self = static_cast<MetricsServer*>(cls);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET /metrics is served\n", "text/plain");
    if (strcmp(url, "/metrics") != 0)
      return reply(connection, MHD_HTTP_NOT_FOUND, "only GET /metrics is served\n", "text/plain");
    // Built on the polling thread, so a slow page function delays the other connections too.
    return reply(connection, MHD_HTTP_OK, self->page_(), "text/plain; version=0.0.4; charset=utf-8");
  };
  const AgentLimits limits;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (address.v6) flags |= MHD_USE_IPv6;
  // The options are variadic, so nothing converts their values: each must already have the type
  // the library reads, hence the unsigned casts. MHD_OPTION_END closes the list.
  daemon_ = MHD_start_daemon(flags, address.port, nullptr, nullptr, handler, this, MHD_OPTION_EXTERNAL_LOGGER, logMhd,
                             nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&ss),
                             MHD_OPTION_CONNECTION_LIMIT, unsigned(limits.connections),
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(limits.perUid), MHD_OPTION_CONNECTION_TIMEOUT,
                             kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (!daemon_) {
    // EIO stands in when the library fails without setting errno, so that the Status still carries
    // an error code.
    Status s = Status::fromErrno(errno ? errno : EIO,
                                 "cannot serve metrics at " + address.host + ":" + std::to_string(address.port));
    TAVO_LOG_FAILURE(0, "%s", s.message());
    return s;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : address.port;
  return Status::OK();
}

// A second call finds daemon_ null and does nothing, so the destructor may follow an explicit
// stop().
void MetricsServer::stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace tavo
