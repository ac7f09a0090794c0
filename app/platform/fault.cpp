// The fault hook of the platform layer: crash tests install it to stop a
// process at a chosen file-system step.
#include <mutex>

#include "platform/platform.h"

namespace kestrova::platform {
namespace {

std::mutex hookMutex;
faultHook& hook() {
  static faultHook h;
  return h;
}

}  // namespace

void setFaultHook(faultHook h) {
  std::lock_guard lock(hookMutex);
  hook() = std::move(h);
}

void faultPoint(const char* operation, const std::string& path) {
  faultHook h;
  {
    std::lock_guard lock(hookMutex);
    h = hook();
  }
  if (h) h(operation, path);
}

}  // namespace kestrova::platform
