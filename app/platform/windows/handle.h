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

// GDI objects of one type: brushes, fonts, bitmaps.
template <class T>
struct gdiTraits {
  using type = T;
  static T null() { return nullptr; }
  static bool valid(T h) { return h != nullptr; }
  static void close(T h) { DeleteObject(h); }
};

// Device contexts made by CreateCompatibleDC.
struct memoryDCTraits {
  using type = HDC;
  static HDC null() { return nullptr; }
  static bool valid(HDC h) { return h != nullptr; }
  static void close(HDC h) { DeleteDC(h); }
};

// Memory the system allocated for the caller with LocalAlloc (message
// texts, argument lists, SID and security descriptor conversions).
template <class T>
struct localTraits {
  using type = T;
  static T null() { return nullptr; }
  static bool valid(T p) { return p != nullptr; }
  static void close(T p) { LocalFree(p); }
};

using scopedHandle = genericHandle<kernelTraits>;
using scopedFind = genericHandle<findTraits>;
template <class T>
using gdiObject = genericHandle<gdiTraits<T>>;
using memoryDC = genericHandle<memoryDCTraits>;
template <class T>
using localMemory = genericHandle<localTraits<T>>;

// An object selected into a device context, the one it replaced put back
// on every way out. A null object selects nothing.
class dcSelection {
 public:
  dcSelection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(object != nullptr ? SelectObject(dc, object) : nullptr) {}
  dcSelection(const dcSelection&) = delete;
  dcSelection& operator=(const dcSelection&) = delete;
  ~dcSelection() {
    if (previous_ != nullptr) SelectObject(dc_, previous_);
  }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// The painting of one WM_PAINT: BeginPaint, and EndPaint on every way out.
class paintScope {
 public:
  explicit paintScope(HWND window) : window_(window), dc_(BeginPaint(window, &ps_)) {}
  paintScope(const paintScope&) = delete;
  paintScope& operator=(const paintScope&) = delete;
  ~paintScope() {
    if (dc_ != nullptr) EndPaint(window_, &ps_);
  }
  HDC dc() const { return dc_; }

 private:
  HWND window_;
  PAINTSTRUCT ps_{};
  HDC dc_;
};

}  // namespace kestrova::win
