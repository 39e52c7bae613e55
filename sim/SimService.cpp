#include "SimService.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "AgentServer.h"
#include "HkbService.h"
#include "SimAgent.h"
#include "SimPlatform.h"
#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>

namespace {

// mkdir that accepts an existing directory. 0 or an errno (logged).
int makeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (err == EEXIST) err = ENOTDIR;
  TAVO_LOG_FAILURE(0, "simulated platform: cannot create directory %s: %s", path, strerror(err));
  return err;
}

// The root and its missing parents, like mkdir -p.
int makeRoot(const std::string& root) {
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    struct stat st;
    std::string parent = root.substr(0, slash);
    if (stat(parent.c_str(), &st) != 0)
      if (int rc = makeDir(parent, 0755)) return rc;
  }
  return makeDir(root, 0755);
}

}  // namespace

SimService::SimService() = default;

SimService::~SimService() { stop(); }

int SimService::start() {
  if (server_) return EALREADY;
  const std::string root = tavoRuntimeDir();
  if (int rc = makeRoot(root)) return rc;
  // Callback rendezvous paths live here; only their owner may reach them.
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    std::string dir = TAVO_DOMAINS[d];
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (int rc = makeDir(dir, 0700)) return rc;
  }

  auto platform = std::make_unique<SimPlatform>(root);
  std::string why;
  if (int rc = platform->init(why)) return rc;
  auto agent = std::make_unique<SimAgent>(*platform);
  auto server = std::make_unique<AgentServer>(*agent);
  SimAgent* handler = agent.get();
  auto hkb = std::make_unique<HkbService>([handler](const KelvoEventFrame& e) { return handler->hkbEvent(e); });

  if (int rc = server->start()) return rc;
  const std::string door = tavoHkbDoorPath();
  if (int rc = hkb->start(door)) {
    server->stop();
    return rc;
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
