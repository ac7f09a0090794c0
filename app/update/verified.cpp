#include "update/verified.h"

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "update/partial.h"

namespace kestrova {

error saveVerified(const std::string& root, const std::string& envelope) {
  // The state folder by handle, private from its first moment; the record
  // replaces whatever is at its name without following it.
  auto state = makeStateFolder(root);
  if (state.err) return state.err;
  viewReader source(envelope);
  if (error e = platform::replaceSyncedAt(state.value, verifiedCatalogName, source, ".manifest-")) {
    return linkErrorAt(e, state.value.at(verifiedCatalogName));
  }
  return {};
}

error offlineReady(const context& ctx, const std::string& root, const error& failure,
                   const progressCallback& progress, const options& opts) {
  // A cancelled run never turns into the offline outcome.
  if (!is(failure, errServerUnavailable) || ctx.err()) return failure;
  result<cachedCatalog> cached = cachedManifest(root, opts);
  if (cached.err) return failure;
  // Only a definite not-found lets the run go on: an existing entry, or a lookup that fails for
  // another reason, returns the original failure.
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
