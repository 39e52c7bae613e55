#include "plugin/platform/TavoLocale.h"

std::mutex& tavoLocaleMutex() {
  static std::mutex mu;
  return mu;
}
