/*
 * Runs the simulator service inside this process where the build has one; without it start returns
 * ENOSYS. impl_ is set just while the service runs, so a repeated start or stop does nothing.
 */
#include "RapcmEmbedded.h"

#include <errno.h>
#include <string.h>

#ifdef TAVO_HAVE_SIM
#include "SimService.h"
#endif

// Exists only while the service runs.
struct RapcmEmbeddedAgent::Impl {
#ifdef TAVO_HAVE_SIM
  SimService service;
#endif
};

RapcmEmbeddedAgent::RapcmEmbeddedAgent() = default;

RapcmEmbeddedAgent::~RapcmEmbeddedAgent() { stop(); }

int RapcmEmbeddedAgent::start() {
#ifdef TAVO_HAVE_SIM
  if (impl_) return 0;
  std::unique_ptr<Impl> impl(new Impl);
  if (int rc = impl->service.start()) return rc;
  // Stored after the start succeeded, so a failed start leaves running() false.
  impl_ = std::move(impl);
  return 0;
#else
  return ENOSYS;
#endif
}

void RapcmEmbeddedAgent::stop() {
  if (!impl_) return;
#ifdef TAVO_HAVE_SIM
  impl_->service.stop();
#endif
  impl_.reset();
}

bool RapcmEmbeddedAgent::running() const { return impl_ != nullptr; }

std::string RapcmEmbeddedAgent::startErrorText(int rc) {
  return rc == ENOSYS ? "this build has no simulator" : strerror(rc);
}
