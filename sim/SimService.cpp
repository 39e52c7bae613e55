#include "sim/SimService.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentFiles.h"
#include "agent/AgentGroup.h"
#include "agent/AgentMetrics.h"
#include "agent/AgentPeer.h"
#include "agent/AgentServer.h"
#include "agent/HkbService.h"
#include "sim/SimAgent.h"
#include "sim/SimMetrics.h"
#include "sim/SimPlatform.h"

namespace tavo {

namespace {

std::string listenErrorText(int rc) {
  return rc == EEXIST ? "exists and is not a socket; refusing to replace it" : strerror(rc);
}

// The root's missing parents, like mkdir -p. 0 or an errno (why set).
int makeParents(const std::string& root, std::string& why) {
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    std::string parent = root.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 || mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST) continue;
    int err = errno;
    why = "cannot create directory " + parent + ": " + strerror(err);
    return err;
  }
  return 0;
}

}  // namespace

SimService::SimService() = default;

SimService::~SimService() { stop(); }

int SimService::start(const std::string& stateDir) {
  if (server_) return EALREADY;
  why_.clear();
  const std::string root = tavoRuntimeDir();
  if (int rc = makeParents(root, why_)) {
    TAVO_LOG_FAILURE(0, "simulated platform: %s", why_);
    return rc;
  }
  // The root and the domains' folders hold the sockets and the callback
  // rendezvous paths: only their owner may reach them, or, in a root shared
  // with a group, the members each their own.
  auto refused = [this] {
    TAVO_LOG_FAILURE(0, "simulated platform: %s", why_);
    return EPERM;
  };
  if (!agentPrivateDir(root, 0700, why_)) return refused();
  if (!stateDir.empty() && !agentPrivateDir(stateDir, 0700, why_)) return refused();
  const gid_t group = agentSharedGroup(root);
  agentSetAccessGroup(group);
  const gid_t readOnly = agentReadOnlyGroup(group);
  agentSetReadOnlyGroup(readOnly);
  if (readOnly != gid_t(-1))
    if (int rc = agentGrantGroup(root, readOnly, false, true)) return rc;
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    std::string dir = TAVO_DOMAINS[d];
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    // A shared folder is the group's to write by design; never others'.
    if (!agentPrivateDir(dir, 0700, why_, group == gid_t(-1) ? S_IWGRP | S_IWOTH : S_IWOTH)) return refused();
    if (group != gid_t(-1))
      if (int rc = agentShareFolder(dir, group)) return rc;
    if (readOnly != gid_t(-1))
      if (int rc = agentGrantGroup(dir, readOnly, true, true)) return rc;
  }

  auto platform = std::make_unique<SimPlatform>(stateDir.empty() ? root : stateDir);
  if (int rc = platform->init(why_)) return rc;
  auto agent = std::make_unique<SimAgent>(*platform);
  auto metrics = std::make_unique<AgentMetrics>();
  auto metered = std::make_unique<AgentMeteredHandler>(*agent, *metrics);
  auto server = std::make_unique<AgentServer>(*metered);
  SimAgent* handler = agent.get();
  AgentMetrics* counts = metrics.get();
  auto hkb = std::make_unique<HkbService>([handler, counts](const KelvoEventFrame& e) {
    int rc = handler->hkbEvent(e);
    counts->boardEvent(rc);
    return rc;
  });

  if (int rc = server->start()) {
    why_ = tavoAgentSocketPath() + ": " + listenErrorText(rc);
    return rc;
  }
  const std::string door = tavoHkbDoorPath();
  if (int rc = hkb->start(door)) {
    why_ = door + ": " + listenErrorText(rc);
    server->stop();
    return rc;
  }
  if (group != gid_t(-1)) {
    for (const std::string& socket : {tavoAgentSocketPath(), door}) {
      int rc = agentShareSocket(socket, group);
      if (rc == 0 && readOnly != gid_t(-1)) rc = agentGrantGroup(socket, readOnly, true, false);
      if (rc != 0) {
        hkb->stop();
        server->stop();
        return rc;
      }
    }
  }
  platform_ = std::move(platform);
  agent_ = std::move(agent);
  metrics_ = std::move(metrics);
  metered_ = std::move(metered);
  server_ = std::move(server);
  hkb_ = std::move(hkb);
  return 0;
}

void SimService::stop() {
  if (!server_) return;
  hkb_->stop();
  server_->stop();
  hkb_.reset();
  server_.reset();
  metered_.reset();
  metrics_.reset();
  agent_.reset();
  platform_.reset();
}

std::string SimService::metricsText() {
  if (!server_) return "";
  MetricsText out;
  SimState state;
  std::string why;
  // A state that cannot be read leaves the boards out; the rest still tells.
  if (platform_->read(state, why)) simWriteBoardMetrics(state, out);
  metrics_->write(out);
  AgentServer::Figures f = server_->figures();
  agentWriteConnections(out, {{"agent", f.connections}, {"hkb", hkb_->counts()}});
  out.family("tavo_keepalive_misses_total", "counter",
             "Keepalives not sent because the caller's socket buffer was full.");
  out.sample("tavo_keepalive_misses_total", f.keepaliveMisses);
  out.family("tavo_frame_budget_used_bytes", "gauge", "Request bytes being received on all agent connections.");
  out.sample("tavo_frame_budget_used_bytes", uint64_t(f.budgetUsed));
  out.family("tavo_frame_budget_bytes", "gauge", "The cap on request bytes being received at once.");
  out.sample("tavo_frame_budget_bytes", uint64_t(f.budgetCap));
  return out.take();
}

}  // namespace tavo
