// Secrets in memory: private key seeds, passphrases and the keys derived
// from them. A secretBytes owns a fixed buffer that is zeroed before it is
// freed, with a compiler barrier so the zeroing cannot be optimised away as
// a dead store. It never reallocates (a growing std::string would leave
// copies behind in freed memory) and cannot be copied, only moved.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

// Zeroes `size` bytes at `data` in a way the compiler must keep.
void secureWipe(void* data, std::size_t size);
// Zeroes the characters of a string that held a secret.
void secureWipe(std::string& text);

class secretBytes {
 public:
  secretBytes() = default;
  // Room for `capacity` bytes; the size starts at 0.
  explicit secretBytes(std::size_t capacity);
  // A copy of `bytes`, with room for exactly that many.
  static secretBytes copyOf(std::string_view bytes);
  ~secretBytes();
  secretBytes(secretBytes&& other) noexcept;
  secretBytes& operator=(secretBytes&& other) noexcept;
  secretBytes(const secretBytes&) = delete;
  secretBytes& operator=(const secretBytes&) = delete;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Sets the size (at most the capacity), for buffers filled through data().
  void resize(std::size_t size);
  // Appends what fits; returns false when `bytes` did not fit whole.
  bool append(std::string_view bytes);
  void clear();

  std::string_view view() const { return {data_.get(), size_}; }
  // So that a seed goes straight to functions that take its bytes.
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  void release();

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrova
