// The folder picker behind "Select folder". Test programs give runWindow a
// picker of their own, since a shell dialog cannot be worked from outside;
// the launcher itself always uses the shell's.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

struct launcherWindow;

// The folder the player chose, or nothing when the dialog was cancelled or
// gave no file-system path.
using folderPicker = std::optional<std::string> (*)(launcherWindow& window);

// The shell's folder-browse dialog (the default picker).
std::optional<std::string> browseForFolder(launcherWindow& window);

}  // namespace kestrova
