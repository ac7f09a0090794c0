// The launcher's own release record: what a signed launcher build is, how
// versions compare, and the per-user cache that remembers the last build the
// launcher handed over to. Everything here is silent: a failure yields the
// empty record or leaves the cache as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

inline constexpr const char* launcherFamily = "kestrova-updater-windows-amd64-v1";
// Largest launcher executable accepted (32 MiB).
inline constexpr std::int64_t launcherSizeLimit = 33554432;
// Largest launcher manifest (a signed envelope) accepted.
inline constexpr std::size_t launcherRecordLimit = 8192;
inline constexpr const char* activeRecordName = "active.json";

struct launcherRelease {
  std::string Family;
  std::string Version;
  std::string SHA256;
  std::int64_t Size = 0;

  // The empty record stands for "no release".
  bool empty() const { return Family.empty() && Version.empty() && SHA256.empty() && Size == 0; }
  friend bool operator==(const launcherRelease&, const launcherRelease&) = default;
};

// Four decimal parts of 0..65535 each, written exactly as they print, packed
// 16 bits apiece from the left; 0 for anything else.
std::uint64_t versionNumber(std::string_view text);
// The number of this build's version text, surrounding white space trimmed.
std::uint64_t runningVersionNumber();

// Checks size, signature (with a verification key given as text, 64 hex
// digits) and every field rule; the empty record on any failure.
launcherRelease parseLauncher(std::string_view manifest, std::string_view keyText);
// parseLauncher with the reason of a refusal: the envelope's error, or the
// first rule the record breaks (for the operators' tool; the launcher itself
// stays silent).
result<launcherRelease> checkLauncher(std::string_view manifest, std::string_view keyText);
// Whether every field rule holds.
bool validLauncher(const launcherRelease& release);

// LocalAppData\Kestrova\DuskmooreLauncher, or empty when the value is not set
// or not an absolute path (no self-update then).
std::string launcherCacheFolder(std::string_view localAppData);

// The remembered record in `activePath`, re-verified; empty when missing, a
// link, not a regular file, unreadable or not valid.
launcherRelease cachedLauncher(const std::string& activePath, std::string_view keyText);

// Replaces `activePath` with the manifest bytes in one rename, writing them
// through a fresh "commit-" folder in the cache folder. Failures leave the
// earlier copy as it was.
void rememberLauncher(const std::string& cacheFolder, const std::string& activePath, std::string_view manifest);

// The record's JSON payload as the operators publish it.
std::string encodeLauncher(const launcherRelease& release);

}  // namespace kestrova
