#include "launcher/handover.h"

#include "core/folder.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/reader.h"
#include "update/server.h"
#include "update/stage.h"

namespace kestrova {

std::string stagedLauncherName(const launcherRelease& release) { return release.SHA256 + ".exe"; }

std::string launcherDownloadName(const std::string& version) { return "Kestrova-Updater-" + version + ".exe"; }

result<platform::file> openLauncher(const std::string& path) { return platform::openReadLocked(path); }

std::optional<platform::file> verifiedLauncher(const std::string& path, const launcherRelease& release) {
  if (safePath(path) || !regular(path)) return std::nullopt;
  auto opened = openLauncher(path);
  if (opened.err) return std::nullopt;
  platform::fileReader whole(opened.value);
  // One byte over the size tells a longer file from an exact one.
  limitReader limited(whole, release.Size + 1);
  std::int64_t count = 0;
  progressReader source(context::background(), limited, [&count](std::int64_t n) { count += n; });
  result<std::string> digest = sha256Of(source);
  if (digest.err || count != release.Size || digest.value != release.SHA256) return std::nullopt;
  return std::move(opened.value);
}

std::string launcherOffer(const context& ctx, const std::string& downloadsBase, const options& opts) {
  cancelableContext limited = withTimeout(ctx, offerLimit);
  std::string bytes;
  {
    auto response = getUpdate(limited.ctx, downloadsBase + launcherManifestPath, opts);
    if (!response.err) {
      auto body = readAll(response.value->body(), static_cast<std::int64_t>(launcherManifestLimit) + 1);
      response.value->close();
      if (!body.err) bytes = std::move(body.value);
    }
  }
  limited.cancel();
  return bytes;
}

error stageLauncher(const context& ctx, const std::string& downloadsBase, const std::string& cacheFolder,
                    const std::string& target, const launcherRelease& release, const options& opts) {
  cancelableContext limited = withTimeout(ctx, stagingLimit);
  auto response = getUpdate(limited.ctx, downloadsBase + launcherDownloadName(release.Version), opts);
  if (response.err) {
    limited.cancel();
    return response.err;
  }
  httpResponse& http = *response.value;

  std::string stageFolder;
  std::string download;
  // Clean-up in this order on every way out: the file, its folder, the body,
  // the deadline. Removal failures do not matter.
  auto finish = [&](error err) {
    if (!download.empty()) (void)platform::removeFile(download);
    if (!stageFolder.empty()) (void)platform::removeDir(stageFolder);
    http.close();
    limited.cancel();
    return err;
  };

  // A wrong declared length is refused before anything touches the disk.
  if (auto declared = http.contentLength(); declared && *declared != release.Size) {
    return finish(newError("launcher size mismatch"));
  }

  auto folder = platform::makeTempDir(cacheFolder, "stage-");
  if (folder.err) return finish(folder.err);
  stageFolder = folder.value;
  download = joinPath(stageFolder, "download.tmp");

  std::int64_t received = 0;
  networkReader network(limited.ctx, http.body());
  progressReader counted(limited.ctx, network, [&received](std::int64_t n) { received += n; });
  limitReader bounded(counted, release.Size + 1);
  if (error err = writeSynced(download, bounded, release.SHA256)) return finish(err);
  if (received != release.Size) return finish(newError("launcher size mismatch"));

  if (error err = safePath(target)) return finish(err);
  return finish(platform::renameSynced(download, target));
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
    if (!platform::makeDirAll(cacheFolder) && !safePath(cacheFolder) &&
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
