// Owners of what COM hands out: the thread's apartment, interface pointers
// and memory the callee allocated, each released on every way out.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace kestrova::win {

// COM for the calling thread, undone when the owner ends (only if it was
// set up here).
class comApartment {
 public:
  comApartment() : active_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) >= 0) {}
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;
  ~comApartment() {
    if (active_) CoUninitialize();
  }

 private:
  bool active_;
};

// One reference to a COM interface.
template <class T>
class comPtr {
 public:
  comPtr() = default;
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr() {
    if (p_ != nullptr) p_->Release();
  }
  // Where a creating call puts the new reference; only on an empty owner.
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Memory that a COM or shell call allocated for the caller (CoTaskMemFree).
template <class T>
class taskMemory {
 public:
  explicit taskMemory(T p) : p_(p) {}
  taskMemory(const taskMemory&) = delete;
  taskMemory& operator=(const taskMemory&) = delete;
  ~taskMemory() { CoTaskMemFree(p_); }
  T get() const { return p_; }

 private:
  T p_;
};

}  // namespace kestrova::win
