// The commands' seam for test programs: the folder dialog can be replaced by
// a picker of their own, since a shell dialog cannot be worked from outside.
// The launcher itself never replaces it.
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
void replaceFolderPicker(folderPicker picker);

}  // namespace kestrova
