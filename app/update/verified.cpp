#include "update/verified.h"

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"

namespace kestrova {

error saveVerified(const std::string& root, const std::string& envelope) {
  std::string folder = joinPath(root, stateFolderName);
  if (error e = safePath(folder)) return e;
  // Owner-only where the platform honours modes; a new folder is made
  // durable in the root before the record goes into it.
  if (error e = platform::makeDirAllSynced(folder, 0700)) return e;
  std::string target = joinPath(folder, verifiedCatalogName);
  if (error e = safePath(target)) return e;

  viewReader source(envelope);
  return platform::replaceSynced(target, source, ".manifest-");
}

error offlineReady(const context& ctx, const std::string& root, const error& failure,
                   const progressCallback& progress, const options& opts) {
  // A cancelled run never turns into the offline outcome.
  if (!is(failure, errServerUnavailable) || ctx.err()) return failure;
  result<cachedCatalog> cached = cachedManifest(root, opts);
  if (cached.err) return failure;
  result<platform::entryInfo> pending = platform::lstatEntry(joinPath(root, pendingFolderName));
  if (!pending.err || !platform::isNotFound(pending.err)) return failure;
  if (verifyInstalled(ctx, root, cached.value.manifest, opts)) return failure;

  if (progress) {
    updateProgress p;
    p.Phase = "offline";
    p.Checked = static_cast<int>(cached.value.manifest.Files.size());
    p.Total = p.Checked;
    progress(p);
  }
  return localizedError("%w: %v", errOfflineReady, failure);
}

}  // namespace kestrova
