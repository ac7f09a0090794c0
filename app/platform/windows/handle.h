// Owners of Win32 handles: one move-only type, parameterised by how a kind of
// handle is told valid and closed, so "closed on every way out" is a
// property of the type.
#pragma once

#include <windows.h>

#include <utility>

namespace kestrova::win {

template <class Traits>
class genericHandle {
 public:
  using type = typename Traits::type;

  genericHandle() = default;
  explicit genericHandle(type h) : h_(h) {}
  genericHandle(genericHandle&& other) noexcept : h_(other.release()) {}
  genericHandle& operator=(genericHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  genericHandle(const genericHandle&) = delete;
  genericHandle& operator=(const genericHandle&) = delete;
  ~genericHandle() { reset(); }

  type get() const { return h_; }
  bool valid() const { return Traits::valid(h_); }
  explicit operator bool() const { return valid(); }
  // Gives the handle up without closing it.
  type release() { return std::exchange(h_, Traits::null()); }
  // Closes the handle held (if any) and holds `h` instead.
  void reset(type h = Traits::null()) {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }

 private:
  type h_ = Traits::null();
};

// Kernel objects: files, pipes, processes, threads, mutexes, snapshots.
// Both null and INVALID_HANDLE_VALUE mean none.
struct kernelTraits {
  using type = HANDLE;
  static HANDLE null() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};

// Folder searches (FindFirstFileExW).
struct findTraits {
  using type = HANDLE;
  static HANDLE null() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { FindClose(h); }
};

using scopedHandle = genericHandle<kernelTraits>;
using scopedFind = genericHandle<findTraits>;

}  // namespace kestrova::win
