#include "RapcmEmbedded.h"

#include <errno.h>

#ifdef TAVO_HAVE_SIM
#include "SimService.h"
#endif

struct RapcmEmbeddedAgent::Impl {
#ifdef TAVO_HAVE_SIM
  SimService service;
#endif
  bool running = false;
};

RapcmEmbeddedAgent::RapcmEmbeddedAgent() = default;

RapcmEmbeddedAgent::~RapcmEmbeddedAgent() { stop(); }

int RapcmEmbeddedAgent::start() {
#ifdef TAVO_HAVE_SIM
  if (impl_ && impl_->running) return 0;
  impl_.reset(new Impl);
  int rc = impl_->service.start();
  if (rc != 0) {
    impl_.reset();
    return rc;
  }
  impl_->running = true;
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

bool RapcmEmbeddedAgent::running() const { return impl_ && impl_->running; }
