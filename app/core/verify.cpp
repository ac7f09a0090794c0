#include "core/verify.h"

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/folder_lock.h"
#include "core/hash_pool.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "language/reader.h"
#include "platform/platform.h"
#include "text/paths.h"

namespace kestrova {
namespace {

// 4 * 1024 * 1024 bytes.
constexpr std::int64_t verifiedCatalogLimit = 4194304;

}  // namespace

result<std::string> sha256FileContext(const context& ctx, const std::string& path) {
  return sha256FileOpened(ctx, path, {});
}

result<std::string> sha256FileOpened(const context& ctx, const std::string& path, const openedHook& opened) {
  result<platform::file> f = openEntry(path);
  if (f.err) {
    if (platform::isNotFound(f.err)) return {};
    return {{}, f.err};
  }
  result<platform::entryInfo> info = f.value.stat();
  if (info.err) return {{}, info.err};
  if (info.value.kind != platform::entryKind::regular) return {{}, localizedError("ожидался обычный файл: %s", path)};

  std::shared_ptr<void> held = opened ? opened(f.value) : nullptr;
  platform::fileReader source(f.value);
  return sha256Of(ctx, source);
}

result<std::string> readSafe(const std::string& path, std::int64_t limit) {
  result<platform::file> f = openEntry(path);
  if (f.err) return {{}, f.err};
  result<platform::entryInfo> info = f.value.stat();
  if (info.err) return {{}, info.err};
  if (info.value.kind != platform::entryKind::regular || info.value.size > limit) {
    return {{}, localizedError("неверный файл: %s", path)};
  }
  platform::fileReader in(f.value);
  result<std::string> data = readAll(in, limit + 1);
  if (data.err) return {{}, data.err};
  // A file that grew after its status was read is refused as well, so no
  // caller ever gets more than the limit.
  if (static_cast<std::int64_t>(data.value.size()) > limit) return {{}, localizedError("неверный файл: %s", path)};
  return data;
}

namespace {

// One catalog file's look in a verification pass: its digest, or the
// failure that makes the folder not match.
result<fileSeen> lookAtFile(const hashJob& job, const std::string& root, const updateFile& entry) {
  std::string path = full(root, entry.Path);
  // The player's own copy of a preserved file is left unchecked.
  if (entry.Policy == policyPreserveExisting && regular(path)) {
    if (error e = safePath(path)) return {{}, e};
    return {{true, {}}, {}};
  }
  result<std::string> digest = job.sha256(path);
  if (digest.err) return {{}, digest.err};
  if (digest.value != entry.SHA256) return {{}, localizedError("нужна проверка и обновление: %s", entry.Path)};
  return {{false, std::move(digest.value)}, {}};
}

// The failure of an obsolete file that is still there; none when it is gone.
error lookAtObsolete(const std::string& root, const updateFile& entry) {
  result<platform::entryInfo> info = platform::lstatEntry(full(root, entry.Path));
  if (info.err) return platform::isNotFound(info.err) ? error{} : info.err;
  return localizedError("остался прежний файл: %s", entry.Path);
}

}  // namespace

error verifyInstalled(const context& ctx, const std::string& root, const updateManifest& manifest, const options& opts,
                      const std::function<void(const std::string& catalogPath)>& onFile) {
  // Files are hashed ahead, several at once; their verdicts are taken in
  // catalog order, so the first failure is the one a file-by-file walk meets.
  hashPass pass(ctx, root, manifest.Files.size(), [&](const hashJob& job) -> result<fileSeen> {
    return lookAtFile(job, root, manifest.Files[job.index]);
  }, opts.hashPool);
  for (const updateFile& entry : manifest.Files) {
    if (onFile) onFile(entry.Path);
    if (error e = pass.next().err) return e;
  }
  for (const updateFile& entry : manifest.Obsolete) {
    if (onFile) onFile(entry.Path);
    if (error e = lookAtObsolete(root, entry)) return e;
  }
  return {};
}

std::vector<fileFailure> verifyEvery(const context& ctx, const std::string& root, const updateManifest& manifest,
                                     const options& opts,
                                     const std::function<void(const std::string& catalogPath)>& onFile) {
  // Each file's failure is kept beside the pass, which then goes on: a
  // failure handed to the pass would stop it.
  std::vector<error> failed(manifest.Files.size());
  hashPass pass(ctx, root, manifest.Files.size(), [&](const hashJob& job) -> result<fileSeen> {
    result<fileSeen> seen = lookAtFile(job, root, manifest.Files[job.index]);
    failed[job.index] = seen.err;
    return {std::move(seen.value), {}};
  }, opts.hashPool);
  std::vector<fileFailure> out;
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    if (onFile) onFile(manifest.Files[i].Path);
    // Only the pass itself fails here (its context ended): no later file is
    // looked at then.
    if (error e = pass.next().err) {
      out.push_back({manifest.Files[i].Path, e});
      return out;
    }
    if (failed[i]) out.push_back({manifest.Files[i].Path, failed[i]});
  }
  for (const updateFile& entry : manifest.Obsolete) {
    if (onFile) onFile(entry.Path);
    if (error e = lookAtObsolete(root, entry)) out.push_back({entry.Path, e});
  }
  return out;
}

result<cachedCatalog> cachedManifest(const std::string& root, const options& opts) {
  result<std::string> bytes = readSafe(joinPath(root, stateFolderName, verifiedCatalogName), verifiedCatalogLimit);
  if (bytes.err) return {{}, bytes.err};
  result<updateManifest> manifest = decodeManifest(bytes.value, opts);
  // A decoding error is returned together with the bytes that were read, so err must be checked
  // before the manifest is used.
  return {{std::move(bytes.value), std::move(manifest.value)}, manifest.err};
}

error prepareClient(const std::string& executablePath, const options& opts, const updateManifest* catalog,
                    const std::function<void(const std::string& catalogPath)>& onFile,
                    std::vector<fileFailure>* every) {
  if (!isGameExecutable(executablePath)) return errNotClientRoot;
  const std::string root = clientRootOf(executablePath);
  if (error e = validateRoot(root)) return e;

  // Released on every way out: the lock is never held while the game runs.
  result<folderLock> lock = lockRoot(root);
  if (lock.err) return lock.err;

  result<platform::entryInfo> pending = platform::lstatEntry(joinPath(root, pendingFolderName));
  if (!pending.err || !platform::isNotFound(pending.err)) {
    return localizedError("обнаружено незавершённое обновление; нажмите «Проверить и обновить»");
  }

  const updateManifest* against = catalog;
  result<cachedCatalog> cached;
  if (against == nullptr) {
    cached = cachedManifest(root, opts);
    if (cached.err) return localizedError("сначала выполните проверку патча: %w", cached.err);
    against = &cached.value.manifest;
  }
  if (every == nullptr) return verifyInstalled(context::background(), root, *against, opts, onFile);
  *every = verifyEvery(context::background(), root, *against, opts, onFile);
  return every->empty() ? error{} : every->front().err;
}

}  // namespace kestrova
