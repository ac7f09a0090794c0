// Launcher releases signed with a key made for the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/release.h"

namespace kestrova::test {

// A fresh Ed25519 key pair per instance.
class releaseSigner {
 public:
  releaseSigner();
  // The public key as the verifier takes it: 64 hex digits and a line feed.
  const std::string& keyText() const { return keyText_; }
  // An envelope around `payload`, signed with this key.
  std::string sign(std::string_view payload) const;
  // An envelope around the release's JSON.
  std::string signRelease(const launcherRelease& release) const { return sign(encodeLauncher(release)); }

 private:
  std::string seed_;
  std::string keyText_;
};

// A release record describing `executable`.
launcherRelease releaseFor(std::string_view executable, std::string version);

// A stand-in launcher executable: `size` bytes that depend on `tag`.
std::string fakeExecutable(std::string_view tag, std::size_t size = 4096);

}  // namespace kestrova::test
