/*
 * Runs the simulated platform inside this process. Starting prepares the folders, brings the state
 * file into order, then builds the agent on the platform and the service on the agent; stopping
 * takes them down in reverse. service_ doubles as the running flag that the other methods test, so
 * it is set last and cleared first.
 */
#include "sim/SimService.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentService.h"
#include "base/Files.h"
#include "sim/SimAgent.h"
#include "sim/SimMetrics.h"
#include "sim/SimPlatform.h"

namespace tavo {

namespace {

// The root's missing parents, like mkdir -p.
Status makeParents(const std::string& root) {
  // The search starts at 1 to skip the leading slash and ends before the last component: for
  // /a/b/c it makes /a and /a/b, not the root itself.
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    std::string parent = root.substr(0, slash);
    struct stat st;
    // EEXIST counts as success because another process may create the folder between the stat and
    // the mkdir.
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
    // An empty stateDir means that the state file lives in the root, which the first round has
    // covered.
    if (dir.empty()) continue;
    Status safe = ensureSafeFolder(dir);
    if (!safe.ok()) return refused(Status::error(EPERM, safe.message()));
  }
  auto platform = std::make_unique<SimPlatform>(stateDir.empty() ? root : stateDir);
  Status ready = platform->init();
  // Returned without refused, since init has logged its own failures.
  if (!ready.ok()) return ready;
  auto agent = std::make_unique<SimAgent>(*platform);
  // A plain pointer is enough for the callback: moving the unique_ptr into agent_ below does not
  // move the agent itself.
  SimAgent* handler = agent.get();
  auto service = std::make_unique<AgentService>("simulated platform", *agent,
                                                [handler](const KelvoEventFrame& e) { return handler->hkbEvent(e); });
  Status started = service->start();
  if (!started.ok()) return started;
  // Until here the locals own everything, so a failed start frees it all, leaves the members null
  // and can be tried again.
  platform_ = std::move(platform);
  agent_ = std::move(agent);
  service_ = std::move(service);
  return Status::OK();
}

void SimService::stop() {
  if (!service_) return;
  // The service goes first because its callback calls into the agent, which in turn was built on
  // the platform.
  service_->stop();
  service_.reset();
  agent_.reset();
  platform_.reset();
}

AgentServer* SimService::agentServer() { return service_ ? &service_->server() : nullptr; }

std::string SimService::metricsText() {
  if (!service_) return "";
  MetricsText out;
  SimState state;
  // A state that cannot be read leaves the boards out; the rest still tells.
  if (platform_->read(state).ok()) simWriteBoardMetrics(state, out);
  service_->writeMetrics(out);
  // Taken once, so that the bytes used and their cap come from the same set of figures.
  AgentServer::Figures f = service_->server().figures();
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
