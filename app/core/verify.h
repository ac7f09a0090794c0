// Does the client folder hold exactly what a verified catalog says? Hashing
// files, the bounded reader for small state files, the cached verified
// catalog and the check behind "Play".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/options.h"
#include "language/context.h"
#include "language/error.h"

namespace kestrova {

namespace platform {
class file;
}

result<std::string> sha256FileContext(const context& ctx, const std::string& path);
// sha256FileContext with `opened` run on the opened regular file before its
// first read; what it returns is held until the hashing has ended.
using openedHook = std::function<std::shared_ptr<void>(platform::file& opened)>;
result<std::string> sha256FileOpened(const context& ctx, const std::string& path, const openedHook& opened);
result<std::string> readSafe(const std::string& path, std::int64_t limit);
// `onFile`, when given, is called with each catalog path before it is looked
// at. Files are hashed on the pool `opts.hashPool` chooses.
error verifyInstalled(const context& ctx, const std::string& root, const updateManifest& manifest, const options& opts,
                      const std::function<void(const std::string& catalogPath)>& onFile = {});
// One catalog path that does not match, and how.
struct fileFailure {
  std::string path;
  error err;
};
// Every failure verifyInstalled could meet, in its order (catalog files,
// then obsolete files), instead of only the first; empty when the folder
// matches. The first is the error verifyInstalled returns.
std::vector<fileFailure> verifyEvery(const context& ctx, const std::string& root, const updateManifest& manifest,
                                     const options& opts,
                                     const std::function<void(const std::string& catalogPath)>& onFile = {});
struct cachedCatalog {
  std::string envelope;
  updateManifest manifest;
};
// The folder's verified catalog, decoded with the settings' key and profile.
result<cachedCatalog> cachedManifest(const std::string& root, const options& opts);
// The check before the game starts. It verifies against `catalog` when one
// is given (the operators' tool), otherwise against the folder's verified
// catalog; `onFile` as for verifyInstalled. With `every`, the files are
// checked as verifyEvery checks them, every failure is stored there and the
// first is returned.
error prepareClient(const std::string& executablePath, const options& opts, const updateManifest* catalog = nullptr,
                    const std::function<void(const std::string& catalogPath)>& onFile = {},
                    std::vector<fileFailure>* every = nullptr);

}  // namespace kestrova
