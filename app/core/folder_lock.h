// The per-folder lock, the free-space check and the write probe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "language/error.h"
#include "platform/platform.h"

namespace kestrova {

// The lock of one client folder, held by this object until it is released
// or destroyed (or the process ends), against this process and every other.
class folderLock {
 public:
  folderLock() = default;
  explicit folderLock(std::unique_ptr<platform::lockHandle> handle) : handle_(std::move(handle)) {}
  // Releases at once; releasing again does nothing.
  void release() { handle_.reset(); }
  bool held() const { return handle_ != nullptr; }

 private:
  std::unique_ptr<platform::lockHandle> handle_;
};
result<folderLock> lockRoot(const std::string& root);
error checkSpace(const std::string& root, std::uint64_t bytesNeeded);
error checkWritableTarget(const std::string& path);

}  // namespace kestrova
