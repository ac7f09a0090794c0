// Private keys sealed under a passphrase.
//
// A sealed key file is text, six lines each ending in a line feed:
//
//   kestrova-ed25519-sealed-v2
//   argon2id t=3 m=65536 p=4
//   salt <16 bytes as 32 hexadecimal digits>
//   nonce <12 bytes as 24 hexadecimal digits>
//   public <the 32-byte verification key as 64 hexadecimal digits>
//   sealed <the 32-byte seed encrypted, then the 16-byte tag: 96 digits>
//
// The key that encrypts the seed is Argon2id of the passphrase and the salt
// with the recorded cost (t passes over m KiB of memory in p lanes); the
// cipher is AES-256-GCM with the nonce. The first five lines, as written
// above, are the additional authenticated data, so a change to any line,
// the cost included, fails the tag check just as a wrong passphrase does.
// Hexadecimal digits are lower case; carriage returns before the line feeds
// are tolerated when reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/secret.h"
#include "language/error.h"

namespace kestrova::tool {

inline constexpr std::string_view sealedKeyTag = "kestrova-ed25519-sealed-v2";

struct argon2Cost {
  std::uint32_t passes = 3;
  std::uint32_t memoryKiB = 64 * 1024;
  std::uint32_t lanes = 4;
};

// The costs a key file may ask for: anything outside is refused before any
// memory is spent on it.
inline constexpr std::uint32_t argon2MaxPasses = 16;
inline constexpr std::uint32_t argon2MaxLanes = 16;
inline constexpr std::uint32_t argon2MaxMemoryKiB = 2 * 1024 * 1024;

// Argon2id with optional secret and associated data, `length` bytes.
result<secretBytes> deriveArgon2id(std::string_view passphrase, std::string_view salt, argon2Cost cost,
                                   std::size_t length, std::string_view secret = {},
                                   std::string_view associated = {});

// Whether key file text is in the sealed form (judged by its first line).
bool isSealedKeyText(std::string_view text);
// The key file text for `seed32`, sealed under `passphrase` with a fresh salt
// and nonce.
result<std::string> sealSeed(std::string_view seed32, std::string_view passphrase, argon2Cost cost = {});
// The seed from sealed key file text. A wrong passphrase and a changed file
// both give an error that is(err, wrongPassphraseError()) recognises.
result<secretBytes> openSealedSeed(std::string_view text, std::string_view passphrase);
const error& wrongPassphraseError();

}  // namespace kestrova::tool
