#include "remote/RemoteHost.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <tavo/TavoPaths.h>

#include "agent/AgentMetrics.h"
#include "agent/AgentServer.h"
#include "agent/HkbService.h"
#include "remote/RemoteRelay.h"

namespace tavo {

namespace {

// The session's callback servers attach their pipes here; only this user
// may reach them.
int makeDomainDirs(std::string& why) {
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    std::string dir = TAVO_DOMAINS[d];
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      continue;
    int err = errno == EEXIST ? ENOTDIR : errno;
    why = "cannot create " + dir + ": " + strerror(err);
    return err;
  }
  return 0;
}

}  // namespace

RemoteHost::RemoteHost(TlsContext& tls, RemoteTarget target) : connector_(tls, std::move(target)) {}

RemoteHost::~RemoteHost() { stop(); }

int RemoteHost::start(std::string& why) {
  if (server_) return EALREADY;
  if (int rc = makeDomainDirs(why)) return rc;
  auto relay = std::make_unique<RemoteRelay>(connector_);
  auto metrics = std::make_unique<AgentMetrics>();
  auto metered = std::make_unique<AgentMeteredHandler>(*relay, *metrics);
  auto server = std::make_unique<AgentServer>(*metered);
  RemoteRelay* r = relay.get();
  AgentMetrics* counts = metrics.get();
  auto hkb = std::make_unique<HkbService>([r, counts](const KelvoEventFrame& e) {
    int rc = r->hkbEvent(e);
    counts->boardEvent(rc);
    return rc;
  });
  if (int rc = server->start()) {
    why = "cannot listen at " + tavoAgentSocketPath() + ": " + strerror(rc);
    return rc;
  }
  if (int rc = hkb->start()) {
    why = "cannot listen at " + tavoHkbDoorPath() + ": " + strerror(rc);
    server->stop();
    return rc;
  }
  relay_ = std::move(relay);
  metrics_ = std::move(metrics);
  metered_ = std::move(metered);
  server_ = std::move(server);
  hkb_ = std::move(hkb);
  return 0;
}

void RemoteHost::stop() {
  if (!server_) return;
  hkb_->stop();
  server_->stop();
  hkb_.reset();
  server_.reset();
  metered_.reset();
  metrics_.reset();
  relay_.reset();
  connector_.closeIdle();
}

std::string RemoteHost::metricsText() {
  if (!server_) return "";
  MetricsText out;
  metrics_->write(out);
  AgentServer::Figures f = server_->figures();
  agentWriteConnections(out, {{"agent", f.connections}, {"hkb", hkb_->counts()}});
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
