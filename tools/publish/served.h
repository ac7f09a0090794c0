// Files the operators' servers serve: written so that a server never serves
// half a file under its real name.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"
#include "language/reader.h"

namespace kestrova::tool {

// Writes `source` world-readable to ".NAME.partial" beside `target` (one
// left by an interrupted earlier run is removed first), flushed and closed,
// checks its SHA-256 against `digest` unless that is empty, and renames it
// over `target`, the folder synced after the rename. On failure the partial
// file is removed.
error publishFile(const std::string& target, reader& source, std::string_view digest = {});

}  // namespace kestrova::tool
