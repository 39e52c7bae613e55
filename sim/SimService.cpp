#include "sim/SimService.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentService.h"
#include "base/Files.h"
#include "sim/SimAgent.h"
#include "sim/SimPlatform.h"

namespace tavo {

namespace {

// The root's missing parents, like mkdir -p.
Status makeParents(const std::string& root) {
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    std::string parent = root.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 || mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Status::fromErrno(errno, "cannot create directory " + parent);
  }
  return Status::OK();
}

// Logged once, here.
Status refused(Status s) {
  TAVO_LOG_FAILURE(0, "simulated platform: %s", s.message());
  return s;
}

}  // namespace

SimService::SimService() = default;

SimService::~SimService() { stop(); }

Status SimService::start(const std::string& stateDir) {
  if (service_) return Status::error(EALREADY, "the simulated platform is running");
  const std::string root = tavoRuntimeDir();
  Status made = makeParents(root);
  if (!made.ok()) return refused(made);
  // The root holds the sockets and the domains' folders: only its owner may
  // reach it.
  for (const std::string& dir : {root, stateDir}) {
    if (dir.empty()) continue;
    Status safe = ensureSafeFolder(dir);
    if (!safe.ok()) return refused(Status::error(EPERM, safe.message()));
  }
  auto platform = std::make_unique<SimPlatform>(stateDir.empty() ? root : stateDir);
  Status ready = platform->init();
  if (!ready.ok()) return ready;
  auto agent = std::make_unique<SimAgent>(*platform);
  SimAgent* handler = agent.get();
  auto service = std::make_unique<AgentService>("simulated platform", *agent,
                                                [handler](const KelvoEventFrame& e) { return handler->hkbEvent(e); });
  Status started = service->start();
  if (!started.ok()) return started;
  platform_ = std::move(platform);
  agent_ = std::move(agent);
  service_ = std::move(service);
  return Status::OK();
}

void SimService::stop() {
  if (!service_) return;
  service_->stop();
  service_.reset();
  agent_.reset();
  platform_.reset();
}

AgentServer* SimService::agentServer() { return service_ ? &service_->server() : nullptr; }

}  // namespace tavo
