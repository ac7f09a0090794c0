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

constexpr std::int64_t verifiedCatalogLimit = 4194304;

}  // namespace

result<std::string> sha256FileContext(const context& ctx, const std::string& path) {
  return sha256FileOpened(ctx, path, {});
}

result<std::string> sha256FileOpened(const context& ctx, const std::string& path, const openedHook& opened) {
  if (error e = safePath(path)) return {{}, e};
  result<platform::file> f = platform::openRead(path);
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
  if (error e = safePath(path)) return {{}, e};
  result<platform::file> f = platform::openRead(path);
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

error verifyInstalled(const context& ctx, const std::string& root, const updateManifest& manifest, const options& opts,
                      const std::function<void(const std::string& catalogPath)>& onFile) {
  // Files are hashed ahead, several at once; their verdicts are taken in
  // catalog order, so the first failure is the one a file-by-file walk meets.
  hashPass pass(ctx, root, manifest.Files.size(), [&](const hashJob& job) -> result<fileSeen> {
    const updateFile& entry = manifest.Files[job.index];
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
  }, opts.hashPool);
  for (const updateFile& entry : manifest.Files) {
    if (onFile) onFile(entry.Path);
    if (error e = pass.next().err) return e;
  }
  for (const updateFile& entry : manifest.Obsolete) {
    if (onFile) onFile(entry.Path);
    result<platform::entryInfo> info = platform::lstatEntry(full(root, entry.Path));
    if (info.err) {
      if (platform::isNotFound(info.err)) continue;
      return info.err;
    }
    return localizedError("остался прежний файл: %s", entry.Path);
  }
  return {};
}

result<cachedCatalog> cachedManifest(const std::string& root, const options& opts) {
  result<std::string> bytes = readSafe(joinPath(root, stateFolderName, verifiedCatalogName), verifiedCatalogLimit);
  if (bytes.err) return {{}, bytes.err};
  result<updateManifest> manifest = decodeManifest(bytes.value, opts);
  return {{std::move(bytes.value), std::move(manifest.value)}, manifest.err};
}

error prepareClient(const std::string& executablePath, const options& opts, const updateManifest* catalog,
                    const std::function<void(const std::string& catalogPath)>& onFile) {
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

  if (catalog != nullptr) return verifyInstalled(context::background(), root, *catalog, opts, onFile);
  result<cachedCatalog> cached = cachedManifest(root, opts);
  if (cached.err) return localizedError("сначала выполните проверку патча: %w", cached.err);
  return verifyInstalled(context::background(), root, cached.value.manifest, opts, onFile);
}

}  // namespace kestrova
