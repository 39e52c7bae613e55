#include "runtime/served_platform.h"

#include <string.h>

#include "sim/SimService.h"

namespace tavo {

// Exists only while the service runs.
struct ServedPlatform::Impl {
  SimService service;
};

ServedPlatform::ServedPlatform() = default;

ServedPlatform::~ServedPlatform() { stop(); }

int ServedPlatform::start(const std::string& stateDir) {
  if (impl_) return 0;
  startError_.clear();
  std::unique_ptr<Impl> impl(new Impl);
  if (int rc = impl->service.start(stateDir)) {
    startError_ = impl->service.startError();
    return rc;
  }
  impl_ = std::move(impl);
  return 0;
}

void ServedPlatform::stop() {
  if (!impl_) return;
  impl_->service.stop();
  impl_.reset();
}

bool ServedPlatform::running() const { return impl_ != nullptr; }

AgentServer* ServedPlatform::agentServer() { return impl_ ? impl_->service.agentServer() : nullptr; }

std::string ServedPlatform::metricsText() { return impl_ ? impl_->service.metricsText() : ""; }

std::string ServedPlatform::startErrorText(int rc) const { return startError_.empty() ? strerror(rc) : startError_; }

}  // namespace tavo
