// The store of partial objects in the state folder: one file per content
// object, named by its SHA-256 (64 lower-case hex digits), holding a prefix
// of it (or all of it). A download that is cut off, cancelled or killed
// leaves its partial here, and the next try fetches only the rest.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "language/error.h"

namespace kestrova {

inline constexpr const char* partialFolderName = "partial";

// <root>/.kestrova-updater/partial
std::string partialFolder(const std::string& root);
// <folder>/<digest>
std::string partialPath(const std::string& folder, const std::string& digest);

// Creates the state folder and the store (owner-only) when missing.
error makePartialFolder(const std::string& root);

// Removes from a store `folder` (the client's, or the launcher cache's)
// every entry that is not the partial of one of `needed` (digest and size);
// returns the bytes kept for them, which the free-space check counts as
// already there. A missing store holds nothing.
result<std::int64_t> prunePartials(const std::string& folder, const std::map<std::string, std::int64_t>& needed);

// Removes the store and everything in it (after a finished run).
error removePartials(const std::string& root);

}  // namespace kestrova
