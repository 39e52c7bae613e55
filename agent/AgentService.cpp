/*
 * Brings an agent up under the runtime root in a fixed order: access groups, domain folders, agent
 * socket, HKB door, then the group's rights on both sockets. Requests pass through metered_ and
 * board events through a counting lambda, so both feed metrics_. running_ turns true only once
 * every step has succeeded, and a failure after a socket is open closes what was opened.
 */
#include "agent/AgentService.h"

#include <errno.h>
#include <string.h>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "agent/AgentPeer.h"
#include "base/Files.h"
#include "base/Group.h"

namespace tavo {

namespace {

// EEXIST gets words of its own because the plain errno text would not say that the file was left
// in place.
Status listenFailed(int rc, const std::string& path) {
  if (rc == EEXIST) return Status::error(rc, path + ": exists and is not a socket; refusing to replace it");
  return Status::fromErrno(rc, path);
}

}  // namespace

// Members are built in the header's order, so metrics_ must stay declared before metered_, and
// metered_ before server_. The lambda keeps this, which holds because the class cannot be copied.
AgentService::AgentService(std::string name, AgentHandler& agent, HkbService::Handler hkb)
    : name_(std::move(name)),
      metered_(agent, metrics_),
      server_(metered_),
      hkb_([this, inner = std::move(hkb)](const KelvoEventFrame& e) {
        int rc = inner(e);
        metrics_.boardEvent(rc);
        return rc;
      }) {}

// Connection figures are read from the two listeners at each call; metrics_ does not keep them.
void AgentService::writeMetrics(MetricsText& out) {
  metrics_.write(out);
  agentWriteConnections(out, {{"agent", server_.figures().connections}, {"hkb", hkb_.counts()}});
}

AgentService::~AgentService() { stop(); }

Status AgentService::makeDomainFolders(gid_t group, gid_t readOnly) {
  // A shared folder is the group's to write by design; never others'.
  FolderPolicy policy;
  // gid_t(-1) means no group. A folder of mode 0770 passes here, while the default policy would
  // refuse its group write bit.
  if (group != gid_t(-1)) policy.refusedWrite = S_IWOTH;
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    std::string dir = TAVO_DOMAINS[d];
    // With a trailing slash lstat would follow a symbolic link, and the folder check could no
    // longer see it.
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    Status s = ensureSafeFolder(dir, policy);
    if (!s.ok()) {
      TAVO_LOG_FAILURE(0, "%s: %s", name_, s.message());
      return Status::error(EPERM, s.message());
    }
    if (group != gid_t(-1)) {
      Status shared = shareFolder(dir, group);
      if (!shared.ok()) return shared;
    }
    if (readOnly != gid_t(-1)) {
      Status granted = grantGroup(dir, readOnly, true, true);
      if (!granted.ok()) return granted;
    }
  }
  return Status::OK();
}

Status AgentService::start() {
  if (running_) return Status::error(EALREADY, name_ + ": already running");
  // Both groups are set before either socket listens, so no peer connects while they are unset.
  const gid_t group = sharedGroup(tavoRuntimeDir());
  agentSetAccessGroup(group);
  // Its read-only group (tavo-ro beside tavo) reaches the same through
  // ACL entries of its own; what it may do there the peer checks decide.
  const gid_t readOnly = readOnlyGroup(group);
  agentSetReadOnlyGroup(readOnly);
  if (readOnly != gid_t(-1)) {
    // Search without write: the read-only group can pass through the root but not add or remove
    // names there, unlike in the domain folders.
    Status granted = grantGroup(tavoRuntimeDir(), readOnly, false, true);
    if (!granted.ok()) return granted;
  }
  Status s = makeDomainFolders(group, readOnly);
  if (!s.ok()) return s;
  const std::string socket = tavoAgentSocketPath();
  Status listening = server_.start(socket);
  if (!listening.ok()) return listenFailed(listening.code(), socket);
  const std::string door = tavoHkbDoorPath();
  listening = hkb_.start(door);
  if (!listening.ok()) {
    // running_ is still false, so stop() would do nothing; the open socket has to be closed here.
    server_.stop();
    return listenFailed(listening.code(), door);
  }
  if (group != gid_t(-1)) {
    for (const std::string& path : {socket, door}) {
      Status shared = shareSocket(path, group);
      // Connecting to a Unix socket takes write permission, so even the read-only group gets it.
      if (shared.ok() && readOnly != gid_t(-1)) shared = grantGroup(path, readOnly, true, false);
      if (!shared.ok()) {
        hkb_.stop();
        server_.stop();
        return shared;
      }
    }
  }
  running_ = true;
  return Status::OK();
}

void AgentService::stop() {
  // Makes a second call, or the destructor after a failed start, harmless.
  if (!running_) return;
  hkb_.stop();
  server_.stop();
  running_ = false;
}

}  // namespace tavo
