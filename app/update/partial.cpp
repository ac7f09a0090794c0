/*
 * Builds the paths of the partial store and creates, prunes and removes it. Paths are plain
 * strings here, so the functions that touch the disk pass the folder to safePath first.
 */
#include "update/partial.h"

#include "core/client_rules.h"
#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"

namespace kestrova {

std::string partialFolder(const std::string& root) { return joinPath(root, stateFolderName, partialFolderName); }

std::string partialPath(const std::string& folder, const std::string& digest) { return joinPath(folder, digest); }

error makePartialFolder(const std::string& root) {
  const std::string state = joinPath(root, stateFolderName);
  // The state folder comes first because the store lies inside it.
  for (const std::string& folder : {state, partialFolder(root)}) {
    if (error e = safePath(folder)) return e;
    if (error e = platform::makeDir(folder, 0700); e && !platform::isAlreadyExists(e)) return e;
  }
  // The check in the loop may have run while the folder was still missing, so it is repeated now
  // that it exists.
  return safePath(partialFolder(root));
}

result<std::int64_t> prunePartials(const std::string& folder, const std::map<std::string, std::int64_t>& needed) {
  if (error e = safePath(folder)) return {0, e};
  auto names = platform::listDir(folder);
  if (names.err) return {0, platform::isNotFound(names.err) ? error() : names.err};
  std::int64_t kept = 0;
  for (const std::string& name : names.value) {
    const std::string path = partialPath(folder, name);
    auto info = platform::lstatEntry(path);
    auto it = needed.find(name);
    // A file longer than its object cannot be a prefix of it: for a needed size of 100, 100 bytes
    // are kept and counted, 101 removed.
    if (!info.err && info.value.kind == platform::entryKind::regular && it != needed.end() &&
        info.value.size <= it->second) {
      kept += info.value.size;
      continue;
    }
    if (error e = platform::removeAll(path)) return {kept, e};
  }
  return {kept, {}};
}

error removePartials(const std::string& root) {
  const std::string folder = partialFolder(root);
  if (error e = safePath(folder)) return e;
  return platform::removeAll(folder);
}

}  // namespace kestrova
