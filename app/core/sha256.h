// SHA-256 through libgcrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "language/context.h"
#include "language/error.h"
#include "language/reader.h"

namespace kestrova {

class sha256Hasher {
 public:
  sha256Hasher();
  ~sha256Hasher();
  sha256Hasher(const sha256Hasher&) = delete;
  sha256Hasher& operator=(const sha256Hasher&) = delete;
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; ends the hasher (asking
  // again gives the same digest; updating afterwards aborts).
  std::string hexDigest();
  std::array<std::uint8_t, 32> digest();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Files and objects are hashed in reads of this size.
inline constexpr std::size_t sha256ReadSize = 32 * 1024;
// The digest of everything `source` yields, read in pieces of
// sha256ReadSize. The context is asked before every read: once it is done,
// its error ends the hashing, as a read error does.
result<std::string> sha256Of(const context& ctx, reader& source);

}  // namespace kestrova
