// The client folder guard: what a valid game folder is, safe paths, the
// per-folder lock, free-space and write probes, installed-state
// verification, the verified catalog, and detection of a running game.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "core/options.h"
#include "language/context.h"
#include "language/error.h"
#include "language/reader.h"
#include "platform/platform.h"

namespace kestrova {

namespace platform {
class file;
}

// Names in the client root.
inline constexpr const char* installerMarkerName = ".Kestrova-Duskmoore-20261207-pending";
inline constexpr const char* stateFolderName = ".kestrova-updater";
inline constexpr const char* verifiedCatalogName = "verified-manifest.json";
inline constexpr const char* pendingFolderName = ".Kestrova-Duskmoore-Updater-pending";

// ---- discovery and safe paths ----
std::string findClient(const std::string& chosen);
error validateRoot(const std::string& root);
// The base files and content folders a client root needs that `root` lacks,
// as paths below it ("System-ru/Core.dll", "Maps"); empty when none is.
std::vector<std::string> missingClientParts(const std::string& root);
error localRoot(const std::string& path);
error safePath(const std::string& path);
result<bool> unsafeEntry(const std::string& path);
bool regular(const std::string& path);
std::string full(const std::string& root, std::string_view managedPath);
// The client root of an executable path: the folder two levels above it.
std::string clientRootOf(const std::string& executablePath);

// ---- lock and probes ----
// The lock of one client folder, held by this object until it is released
// or destroyed (or the process ends), against this process and every other.
class folderLock {
 public:
  folderLock() = default;
  explicit folderLock(std::unique_ptr<platform::lockHandle> handle) : handle_(std::move(handle)) {}
  // Releases at once; releasing again does nothing.
  void release() { handle_.reset(); }
  bool held() const { return handle_ != nullptr; }

 private:
  std::unique_ptr<platform::lockHandle> handle_;
};
result<folderLock> lockRoot(const std::string& root);
error checkSpace(const std::string& root, std::uint64_t bytesNeeded);
// The decision of checkSpace for known numbers: enough when available is at
// least needed, otherwise the not-enough-space error naming the need in MiB
// rounded up.
error spaceFor(std::uint64_t available, std::uint64_t needed);
error checkWritableTarget(const std::string& path);

// ---- verification ----
result<std::string> sha256FileContext(const context& ctx, const std::string& path);
// sha256FileContext with `opened` run on the opened regular file before its
// first read; what it returns is held until the hashing has ended.
using openedHook = std::function<std::shared_ptr<void>(platform::file& opened)>;
result<std::string> sha256FileOpened(const context& ctx, const std::string& path, const openedHook& opened);
// SHA-256 of everything `source` yields, in reads of 32 KiB; the context is
// asked before every read and its error ends the hashing.
result<std::string> sha256Reader(const context& ctx, reader& source);
result<std::string> readSafe(const std::string& path, std::int64_t limit);
// `onFile`, when given, is called with each catalog path before it is looked
// at. Files are hashed on the pool `opts.hashPool` chooses.
error verifyInstalled(const context& ctx, const std::string& root, const updateManifest& manifest, const options& opts,
                      const std::function<void(const std::string& catalogPath)>& onFile = {});
struct cachedCatalog {
  std::string envelope;
  updateManifest manifest;
};
// The folder's verified catalog, decoded with the settings' key and profile.
result<cachedCatalog> cachedManifest(const std::string& root, const options& opts);
// The check before the game starts. It verifies against `catalog` when one
// is given (the operators' tool), otherwise against the folder's verified
// catalog; `onFile` as for verifyInstalled.
error prepareClient(const std::string& executablePath, const options& opts, const updateManifest* catalog = nullptr,
                    const std::function<void(const std::string& catalogPath)>& onFile = {});

// ---- the running game ----
result<bool> gameInRoot(std::uint32_t pid, const std::string& root);
error checkGameClosed(const std::string& root);

}  // namespace kestrova
