// SHA-256 and Ed25519 through libgcrypt. initCrypto runs once, before any
// thread uses the library; every function here calls it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "language/error.h"
#include "language/reader.h"

namespace kestrova {

void initCrypto();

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
// The digest of everything `source` yields; its read error ends the hash.
result<std::string> sha256Of(reader& source);

// RFC 8032 Ed25519 verification: S must be below the group order, the key
// must not be of small order; then libgcrypt verifies.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64);
// Whether a 32-byte public key is one of the small-order encodings.
bool ed25519SmallOrderKey(std::string_view publicKey32);
// Whether a 32-byte public key encodes its y coordinate below the field prime.
bool ed25519CanonicalKey(std::string_view publicKey32);
// Whether a 32-byte public key decodes strictly: canonical y and a point on
// the curve (a y for which x^2 has no square root is no key).
bool ed25519PointKey(std::string_view publicKey32);

// For the operators' tool: a fresh key pair (seed and public key, 32 bytes each).
struct ed25519KeyPair {
  std::string seed;
  std::string publicKey;
};
result<ed25519KeyPair> ed25519Generate();
result<std::string> ed25519PublicFromSeed(std::string_view seed32);
result<std::string> ed25519Sign(std::string_view seed32, std::string_view message);

}  // namespace kestrova
