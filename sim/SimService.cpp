#include "sim/SimService.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentPeer.h"
#include "agent/AgentServer.h"
#include "agent/HkbService.h"
#include "base/Files.h"
#include "base/Group.h"
#include "sim/SimAgent.h"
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
  if (!ensurePrivateDir(root, 0700, why_)) return refused();
  if (!stateDir.empty() && !ensurePrivateDir(stateDir, 0700, why_)) return refused();
  const gid_t group = sharedGroup(root);
  agentSetAccessGroup(group);
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    std::string dir = TAVO_DOMAINS[d];
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    // A shared folder is the group's to write by design; never others'.
    if (!ensurePrivateDir(dir, 0700, why_, group == gid_t(-1) ? S_IWGRP | S_IWOTH : S_IWOTH)) return refused();
    if (group != gid_t(-1))
      if (int rc = shareFolder(dir, group)) return rc;
  }

  auto platform = std::make_unique<SimPlatform>(stateDir.empty() ? root : stateDir);
  if (int rc = platform->init(why_)) return rc;
  auto agent = std::make_unique<SimAgent>(*platform);
  auto server = std::make_unique<AgentServer>(*agent);
  SimAgent* handler = agent.get();
  auto hkb = std::make_unique<HkbService>([handler](const KelvoEventFrame& e) { return handler->hkbEvent(e); });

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
      if (int rc = shareSocket(socket, group)) {
        hkb->stop();
        server->stop();
        return rc;
      }
    }
  }
  platform_ = std::move(platform);
  agent_ = std::move(agent);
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
  agent_.reset();
  platform_.reset();
}

}  // namespace tavo
