/*
 * Builds the pieces of a signed launcher release for tests: repeatable executable bytes, a record
 * holding their hash and size, and an envelope signed with a fresh key. The signer keeps the seed
 * for signing and exposes only the public key text.
 */
#include "support/signed_release.h"

#include <gtest/gtest.h>


#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/sha256.h"
#include "text/hex.h"

namespace kestrova::test {

releaseSigner::releaseSigner() {
  auto pair = ed25519Generate();
  EXPECT_FALSE(pair.err) << pair.err.message();
  seed_ = pair.value.seed;
  keyText_ = encodeHex(pair.value.publicKey) + "\n";
}

std::string releaseSigner::sign(std::string_view payload) const {
  auto signedEnvelope = signEnvelope(payload, seed_);
  EXPECT_FALSE(signedEnvelope.err) << signedEnvelope.err.message();
  return signedEnvelope.value;
}

// Hash and size come from the same bytes, so the record matches exactly this executable.
launcherRelease releaseFor(std::string_view executable, std::string version) {
  return {launcherFamily, std::move(version), sha256Hex(executable), static_cast<std::int64_t>(executable.size())};
}

std::string fakeExecutable(std::string_view tag, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t state = 2166136261u;
  // Going through unsigned char keeps bytes above 127 from being sign-extended, so non-ASCII tags
  // give the same state on every platform.
  for (char c : tag) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    out.push_back(static_cast<char>(state >> 24));
  }
  return out;
}

}  // namespace kestrova::test
