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
  auto service =
      std::make_unique<AgentService>("remote host", *relay, [r](const KelvoEventFrame& e) { return r->hkbEvent(e); });
  Status started = service->start();
  if (!started.ok()) return started;
  relay_ = std::move(relay);
  service_ = std::move(service);
  return Status::OK();
}

void RemoteHost::stop() {
  if (!service_) return;
  service_->stop();
  service_.reset();
  relay_.reset();
  connector_.closeIdle();
}

}  // namespace tavo
