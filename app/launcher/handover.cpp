#include "launcher/handover.h"

#include "core/folder.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/reader.h"
#include "platform/platform.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/server.h"
#include "update/stage.h"

namespace kestrova {

std::string stagedLauncherName(const launcherRelease& release) { return release.SHA256 + ".exe"; }

std::string launcherDownloadName(const std::string& version) { return "Kestrova-Updater-" + version + ".exe"; }

// Relative to the cache held open, never through a link, and shared for
// reading only, so that the verified file cannot change until it is closed.
result<platform::file> openLauncher(const std::string& path) { return openEntry(path, true); }

std::optional<platform::file> verifiedLauncher(const std::string& path, const launcherRelease& release) {
  auto opened = openLauncher(path);
  if (opened.err) return std::nullopt;
  auto info = opened.value.stat();
  if (info.err || info.value.kind != platform::entryKind::regular || info.value.links != 1) return std::nullopt;
  platform::fileReader whole(opened.value);
  // One byte over the size tells a longer file from an exact one.
  limitReader limited(whole, release.Size + 1);
  std::int64_t count = 0;
  progressReader source(context::background(), limited, [&count](std::int64_t n) { count += n; });
  result<std::string> digest = sha256Of(context::background(), source);
  if (digest.err || count != release.Size || digest.value != release.SHA256) return std::nullopt;
  return std::move(opened.value);
}

std::string launcherOffer(const context& ctx, const std::string& downloadsBase, const options& opts) {
  cancelableContext limited = withTimeout(ctx, offerLimit);
  std::string bytes;
  {
    auto response = getUpdate(limited.ctx, downloadsBase + launcherRecordPath, opts);
    if (!response.err) {
      auto body = readAll(response.value->body(), static_cast<std::int64_t>(launcherRecordLimit) + 1);
      response.value->close();
      if (!body.err) bytes = std::move(body.value);
    }
  }
  limited.cancel();
  return bytes;
}

error stageLauncher(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                    const std::string& target, const launcherRelease& release, const options& opts) {
  platform::faultScope faults(opts.faults);
  // The build is fetched into a partial file kept in the cache, so that a
  // slow link completes it over several starts instead of losing it to the
  // deadline each time; a partial of another build is of no use any more.
  // The cache and its store are worked by handle: nothing in them is
  // followed, and the store is made only when the first byte arrives.
  auto opened = partialStore::inFolder(cacheFolder);
  if (opened.err) return opened.err;
  partialStore& store = opened.value;
  if (auto pruned = store.prune({{release.SHA256, release.Size}}); pruned.err) return pruned.err;

  resumableObject object;
  object.url = downloadsBase + launcherDownloadName(release.Version);
  object.mirror = cdnURL(object.url, opts);
  object.store = &store;
  object.size = release.Size;
  object.digest = release.SHA256;
  object.name = "download.tmp";
  object.wrongLength = newError("launcher size mismatch");

  cancelableContext limited = withTimeout(ctx, stagingLimit);
  downloadRoute route;
  error fetched = fetchResumable(limited.ctx, route, object, {}, opts);
  limited.cancel();
  if (fetched) return fetched;
  if (parentDir(target) != cacheFolder) return newError("the staged launcher belongs in the cache folder");
  if (error e = store.moveOut(release.SHA256, store.holder(), baseName(target), true)) return e;
  if (error e = store.holder().sync()) return e;
  store.removeIfEmpty();
  return {};
}

namespace {

// Starts the release from the cache, staging it first when it is missing or
// altered and downloading is allowed. The verified file stays open until the
// starter has returned, so that nobody can swap it in between.
bool tryRelease(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                const launcherRelease& release, bool allowDownload, const launcherStarter& start, const options& opts) {
  const std::string executable = joinPath(cacheFolder, stagedLauncherName(release));
  std::optional<platform::file> verified = verifiedLauncher(executable, release);
  if (!verified && allowDownload) {
    if (!platform::makeDirAllSynced(cacheFolder) && !safePath(cacheFolder) &&
        !stageLauncher(ctx, downloadsBase, cacheFolder, executable, release, opts)) {
      verified = verifiedLauncher(executable, release);
    }
  }
  if (!verified) return false;
  bool started = start(executable);
  (void)verified->close();
  return started;
}

}  // namespace

bool tryLauncher(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                 const launcherStarter& start, const options& opts) {
  const std::uint64_t running = versionNumber(trimSpace(opts.launcherVersion));
  if (running == 0) return false;
  if (localRoot(cacheFolder) || safePath(cacheFolder)) return false;

  const std::string activePath = joinPath(cacheFolder, activeRecordName);
  const launcherRelease cached = cachedLauncher(activePath, opts.verificationKey);
  const std::string offer = launcherOffer(ctx, downloadsBase, opts);
  const launcherRelease offered = parseLauncher(offer, opts.verificationKey);
  // The empty record has no version, so its number is 0.
  const std::uint64_t offeredVersion = versionNumber(offered.Version);
  const std::uint64_t cachedVersion = versionNumber(cached.Version);

  if (offeredVersion > running && offeredVersion > cachedVersion) {
    if (tryRelease(ctx, downloadsBase, cacheFolder, offered, true, start, opts)) {
      rememberLauncher(cacheFolder, activePath, offer);
      return true;
    }
  }
  if (cachedVersion <= running) return false;
  // A remembered release is fetched again only while the server still offers
  // exactly that release.
  return tryRelease(ctx, downloadsBase, cacheFolder, cached, offered == cached, start, opts);
}

}  // namespace kestrova
