/*
 * Finds out whether a game executable is running out of one client folder. checkGameClosed picks
 * processes by executable name, and gameInRoot then settles by path and, failing that, by file
 * identity whether each belongs to the folder. Processes that cannot be settled that way lead to a
 * probe of the executables on disk.
 */
#include "core/game.h"

#include <array>

#include "core/client_rules.h"
#include "core/folder_lock.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "text/unicode.h"

namespace kestrova {

result<bool> gameInRoot(std::uint32_t pid, const std::string& root) {
  result<std::string> image = platform::processImagePath(pid);
  if (image.err) return {false, image.err};
  std::string imagePath = cleanPath(image.value);

  std::array<std::string, systemFolders.size()> candidates;
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = joinPath(root, systemFolders[i], gameExecutable);
  for (const std::string& candidate : candidates) {
    if (samePath(imagePath, candidate)) return {true, {}};
  }

  // Another spelling of the same file (a second drive letter, a hard link)
  // is still the same game.
  result<platform::fileIdentity> imageId = platform::fileIdentityOf(imagePath);
  if (imageId.err) return {false, imageId.err};
  // An unreadable identity does not end the search, since a later candidate may still match. It is
  // returned with false when none does, so false with an error means undecided.
  error remembered;
  for (const std::string& candidate : candidates) {
    result<platform::fileIdentity> id = platform::fileIdentityOf(candidate);
    if (id.err) {
      if (!platform::isNotFound(id.err)) remembered = id.err;
      continue;
    }
    if (id.value == imageId.value) return {true, {}};
  }
  return {false, remembered};
}

error checkGameClosed(const std::string& root) {
  result<std::vector<platform::processEntry>> processes = platform::listProcesses();
  bool uninspected = false;
  // Entries are examined before the listing's own error, so a game found among them still gets the
  // "close the game" message.
  for (const platform::processEntry& p : processes.value) {
    if (!equalFold(p.exe, gameExecutable)) continue;
    result<bool> inRoot = gameInRoot(p.pid, root);
    if (inRoot.value) return localizedError("закройте игру перед обновлением");
    if (inRoot.err) uninspected = true;
  }
  if (processes.err) return processes.err;
  if (!uninspected) return {};

  // A game process we may not look into (another user's, or an elevated
  // one): its executable is locked while it runs.
  for (const char* folder : systemFolders) {
    std::string path = joinPath(root, folder, gameExecutable);
    result<platform::entryInfo> info = platform::lstatEntry(path);
    if (info.err) {
      // An executable that is not there cannot be held open by a process.
      if (platform::isNotFound(info.err)) continue;
      return info.err;
    }
    if (error e = checkWritableTarget(path)) return e;
  }
  return {};
}

}  // namespace kestrova
