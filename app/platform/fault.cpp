// The fault points of the platform layer: the hook of the calling thread's
// operation, if any, sees each change of the disk before it is made.
#include "platform/platform.h"

namespace kestrova::platform {
namespace {

// The hook of the innermost scope on this thread; null outside any.
thread_local const faultHook* current = nullptr;

}  // namespace

faultScope::faultScope(const faultHook& hook) : previous_(current) { current = &hook; }

faultScope::~faultScope() { current = previous_; }

void faultPoint(const char* operation, const std::string& path) {
  if (current != nullptr && *current) (*current)(operation, path);
}

}  // namespace kestrova::platform
