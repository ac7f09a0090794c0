// Deciding whether a newer launcher should run in this one's place, and
// staging and verifying its executable in the per-user cache. Starting the
// child and the handshake with it belong to the platform side and come in as
// the starter, so that the decisions and the staging run anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/options.h"
#include "platform/platform.h"
#include "language/context.h"
#include "language/error.h"
#include "launcher/release.h"

namespace kestrova {

inline constexpr const char* launcherRecordPath = "duskmoore-update/launcher-manifest.json";
inline constexpr std::chrono::seconds offerLimit{4};
inline constexpr std::chrono::seconds stagingLimit{45};

// Starts the staged executable at the path in child mode; true only on a
// confirmed hand-over.
using launcherStarter = std::function<bool(const std::string& executable)>;

// Runs a newer launcher, offered by the server or already in the cache, and
// true when it has taken over. Release records are checked against the
// settings' launcher version and verification key.
bool tryLauncher(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                 const launcherStarter& start, const options& opts);

// The server's launcher manifest (at most one byte over its limit), or empty
// on any failure. Bounded by offerLimit.
std::string launcherOffer(const context& ctx, const std::string& downloadsBase, const options& opts);

// Downloads the release's executable into the cache's store of partial
// builds (partial/<SHA256>, kept across starts and resumed with Range),
// checks its length and digest and renames it over `target`. Bounded by
// stagingLimit; what arrived by then waits for the next start.
error stageLauncher(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                    const std::string& target, const launcherRelease& release, const options& opts);

// The file at `path`, opened so that nobody can change it, when it is a
// regular file of exactly the release's size and digest.
std::optional<platform::file> verifiedLauncher(const std::string& path, const launcherRelease& release);
result<platform::file> openLauncher(const std::string& path);

// The staged executable's name for a release: its digest and ".exe".
std::string stagedLauncherName(const launcherRelease& release);
// "Kestrova-Updater-" + version + ".exe".
std::string launcherDownloadName(const std::string& version);

}  // namespace kestrova
