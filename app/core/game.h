// Is the game running from this client folder? An update must not replace
// files under a running game.
#pragma once

#include <cstdint>
#include <string>

#include "language/error.h"

namespace kestrova {

result<bool> gameInRoot(std::uint32_t pid, const std::string& root);
error checkGameClosed(const std::string& root);

}  // namespace kestrova
