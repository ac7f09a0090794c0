// The client folder guard: what a valid game folder is, and safe paths (no
// element of a path the updater reads or changes may be a link, junction,
// mount point or other reparse point).
#pragma once

#include <string>
#include <vector>

#include "language/error.h"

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

}  // namespace kestrova
