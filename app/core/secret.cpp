/*
 * Keeps secret bytes in one heap buffer whose size is fixed at construction, and zeroes all of it
 * before freeing it. Appending and resizing stop at the capacity, so the bytes never move to
 * another buffer. A moved-from object is left null and empty, so releasing it later does nothing.
 */
#include "core/secret.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrova {

void secureWipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The asm statement claims to read the memory, so the stores above are
  // not dead and stay in the program.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void secureWipe(std::string& text) { secureWipe(text.data(), text.size()); }

secretBytes::secretBytes(std::size_t capacity)
    : data_(capacity == 0 ? nullptr : new char[capacity]()), capacity_(capacity) {}

secretBytes secretBytes::copyOf(std::string_view bytes) {
  secretBytes out(bytes.size());
  out.append(bytes);
  return out;
}

secretBytes::~secretBytes() { release(); }

secretBytes::secretBytes(secretBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

secretBytes& secretBytes::operator=(secretBytes&& other) noexcept {
  // Without this test a self-move would wipe and free its own bytes.
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void secretBytes::resize(std::size_t size) { size_ = std::min(size, capacity_); }

bool secretBytes::append(std::string_view bytes) {
  // Cannot wrap, since size never exceeds capacity. With 5 of 8 bytes used, appending 4 copies 3
  // and returns false.
  const std::size_t n = std::min(bytes.size(), capacity_ - size_);
  if (n > 0) std::memcpy(data_.get() + size_, bytes.data(), n);
  size_ += n;
  return n == bytes.size();
}

void secretBytes::clear() {
  // Wipes the full capacity because resize may have left bytes beyond the current size.
  secureWipe(data_.get(), capacity_);
  size_ = 0;
}

void secretBytes::release() {
  secureWipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kestrova
