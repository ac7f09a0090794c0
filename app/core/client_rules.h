// The client folder's rules that need no disk: the names in a client root,
// the folders and files a root holds, where a catalog path lies below it,
// which path is a game executable, and the free-space verdict.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

// Names in the client root.
inline constexpr const char* installerMarkerName = ".Kestrova-Duskmoore-20261207-pending";
inline constexpr const char* stateFolderName = ".kestrova-updater";
inline constexpr const char* verifiedCatalogName = "verified-manifest.json";
inline constexpr const char* pendingFolderName = ".Kestrova-Duskmoore-Updater-pending";

// The game's two system folders, each holding the game executable and the
// base files; the content folders beside them.
inline constexpr std::array<const char*, 2> systemFolders = {"System-ru", "System-eu"};
inline constexpr const char* gameExecutable = "L2.exe";
inline constexpr std::array<const char*, 2> baseFiles = {"Core.dll", "steam_api.dll"};
inline constexpr std::array<const char*, 4> contentFolders = {"Maps", "Animations", "SysTextures", "Sounds"};
// The folders whose files the updater manages: every catalog path lies
// directly in one of them.
inline constexpr std::array<const char*, 4> managedFolders = {"System-ru", "System-eu", "SysTextures", "Sounds"};

// The full path of a catalog path ("/" separated) below `root`.
std::string full(const std::string& root, std::string_view managedPath);
// The client root of an executable path: the folder two levels above it.
std::string clientRootOf(const std::string& executablePath);
// Whether `executablePath` names the game executable directly inside a
// system folder (in any letter case).
bool isGameExecutable(const std::string& executablePath);

// The decision of checkSpace for known numbers: enough when available is at
// least needed, otherwise the not-enough-space error naming the need in MiB
// rounded up.
error spaceFor(std::uint64_t available, std::uint64_t needed);

}  // namespace kestrova
