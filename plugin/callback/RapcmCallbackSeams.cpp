// Test seams of the callback server and proxy.

#include "plugin/callback/RapcmCallbackSeams.h"

#include <atomic>

namespace {

// Atomic because servers report on their own threads while a test may be installing or clearing
// the hook.
std::atomic<RapcmServerSeamHook> gServerHook{nullptr};
std::atomic<RapcmConnectRetrySeamHook> gRetryHook{nullptr};

}  // namespace

void rapcmCallbackSeamSetServerHook(RapcmServerSeamHook hook) { gServerHook.store(hook); }

void rapcmCallbackProxySeamSetRetryHook(RapcmConnectRetrySeamHook hook) { gRetryHook.store(hook); }

void rapcmServerSeamReport(const RapcmCallback* server, RapcmServerEvent event) {
  // Loaded once, so the null test and the call see the same pointer.
  if (RapcmServerSeamHook hook = gServerHook.load()) hook(server, event);
}

void rapcmConnectRetrySeamReport() {
  if (RapcmConnectRetrySeamHook hook = gRetryHook.load()) hook();
}
