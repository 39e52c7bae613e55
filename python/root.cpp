#include "python/root.h"

#include <mutex>

#include "runtime/runtime_root.h"

namespace tavo {

bool rootReady(std::string& why) {
  static std::mutex lock;
  static int state = 0;  // 0 not tried, 1 ready, -1 refused
  static std::string refused;
  std::lock_guard<std::mutex> g(lock);
  if (state == 0) {
    Status prepared = prepareRuntimeRoot(defaultRuntimeRoot(""));
    refused = prepared.message();
    state = prepared.ok() ? 1 : -1;
  }
  why = refused;
  return state == 1;
}

}  // namespace tavo
