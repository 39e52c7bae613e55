/*
 * Ties the connector, the relay and the agent service into one unit that starts and stops
 * together, and renders their counters as text. The service is given the relay as its handler, and
 * the relay is given the connector to reach the platform. A set service_ marks the host as
 * running, for start(), stop() and metricsText() alike.
 */
#include "remote/RemoteHost.h"

#include <errno.h>

#include "agent/AgentService.h"
#include "remote/RemoteRelay.h"

namespace tavo {

RemoteHost::RemoteHost(TlsContext& tls, RemoteTarget target) : connector_(tls, std::move(target)) {}

RemoteHost::~RemoteHost() { stop(); }

Status RemoteHost::start() {
  if (service_) return Status::error(EALREADY, "the remote host is running");
  auto relay = std::make_unique<RemoteRelay>(connector_);
  RemoteRelay* r = relay.get();
  // The service keeps a reference to the relay and the raw pointer r. Moving the unique_ptr into
  // relay_ below leaves the relay at its address, so both stay valid.
  auto service =
      std::make_unique<AgentService>("remote host", *relay, [r](const KelvoEventFrame& e) { return r->hkbEvent(e); });
  Status started = service->start();
  // Neither member is set yet: the locals go, service before relay, and start() may be called
  // again.
  if (!started.ok()) return started;
  relay_ = std::move(relay);
  service_ = std::move(service);
  return Status::OK();
}

void RemoteHost::stop() {
  if (!service_) return;
  // The order matters: the service calls into the relay, so it is stopped and destroyed first. The
  // idle links are closed last, when no relay is left to use the connector.
  service_->stop();
  service_.reset();
  relay_.reset();
  connector_.closeIdle();
}

std::string RemoteHost::metricsText() {
  if (!service_) return "";
  MetricsText out;
  service_->writeMetrics(out);
  RemoteConnectorCounts c = connector_.counts();
  out.family("tavo_remote_platform_info", "gauge", "The platform this host relays to (value 1).");
  out.sample("tavo_remote_platform_info", {{"platform", connector_.where()}}, uint64_t(1));
  out.family("tavo_remote_platform_up", "gauge", "1 when the last use had a link to the platform, else 0.");
  out.sample("tavo_remote_platform_up", uint64_t(c.up ? 1 : 0));
  out.family("tavo_remote_links_opened_total", "counter", "New links to the platform: connected, TLS, hello.");
  out.sample("tavo_remote_links_opened_total", c.opened);
  out.family("tavo_remote_links_reused_total", "counter", "Uses served by a link kept from an earlier one.");
  out.sample("tavo_remote_links_reused_total", c.reused);
  out.family("tavo_remote_link_failures_total", "counter", "Uses for which no link to the platform could be had.");
  out.sample("tavo_remote_link_failures_total", c.failed);
  out.family("tavo_remote_idle_links", "gauge", "Links to the platform waiting for their next use.");
  out.sample("tavo_remote_idle_links", c.idle);
  out.family("tavo_remote_link_setup_seconds", "gauge",
             "Connect, TLS handshake and hello of the newest link: the round trips a new link costs.");
  out.sample("tavo_remote_link_setup_seconds", c.lastSetupSeconds);
  return out.take();
}

}  // namespace tavo
