// Ed25519 (RFC 8032) on libgcrypt's curve arithmetic.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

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
