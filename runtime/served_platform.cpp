/*
 * Wraps SimService so that one pointer carries the whole state: impl_ is set from a successful
 * start until stop, and running, agentServer and metricsText answer from it.
 */
#include "runtime/served_platform.h"

#include "sim/SimService.h"

namespace tavo {

// Exists only while the service runs.
struct ServedPlatform::Impl {
  SimService service;
};

ServedPlatform::ServedPlatform() = default;

ServedPlatform::~ServedPlatform() { stop(); }

Status ServedPlatform::start(const std::string& stateDir) {
  if (impl_) return Status::OK();
  // Held locally until the service has started, so a failed start leaves impl_ null and can be
  // tried again.
  std::unique_ptr<Impl> impl(new Impl);
  Status started = impl->service.start(stateDir);
  if (!started.ok()) return started;
  impl_ = std::move(impl);
  return Status::OK();
}

void ServedPlatform::stop() {
  if (!impl_) return;
  impl_->service.stop();
  impl_.reset();
}

bool ServedPlatform::running() const { return impl_ != nullptr; }

AgentServer* ServedPlatform::agentServer() { return impl_ ? impl_->service.agentServer() : nullptr; }

std::string ServedPlatform::metricsText() { return impl_ ? impl_->service.metricsText() : ""; }

}  // namespace tavo
