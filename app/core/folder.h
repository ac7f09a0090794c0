// The client folder guard: what a valid game folder is, and safe paths (no
// element of a path the updater reads or changes may be a link, junction,
// mount point or other reparse point).
#pragma once

#include <string>
#include <vector>

#include "language/error.h"
#include "platform/platform.h"

namespace kestrova {

// The game executable of the client root `chosen` (or of the root above
// the system folder `chosen`), or empty when it is no valid root.
std::string findClient(const std::string& chosen);
error validateRoot(const std::string& root);
// The base files and content folders a client root needs that `root` lacks,
// as paths below it ("System-ru/Core.dll", "Maps"); empty when none is.
std::vector<std::string> missingClientParts(const std::string& root);
error localRoot(const std::string& path);
error safePath(const std::string& path);
result<bool> unsafeEntry(const std::string& path);
bool regular(const std::string& path);

// The error of an entry at `path` that a held folder refused as a link or
// for having another name (platform::isLinkRefused): the folder guard's own
// text, naming it. Any other error as it is.
error linkErrorAt(const error& e, const std::string& path);
// Opens the existing file at `path` for reading relative to its folder,
// held open, after safePath: neither is followed as a link, and on Windows
// the handle is confirmed to be the path meant (a link Wine does not show
// is refused). Not found is an error that isNotFound recognises. `locked`:
// shared for reading only (folder::openFileLocked).
result<platform::file> openEntry(const std::string& path, bool locked = false);

}  // namespace kestrova
