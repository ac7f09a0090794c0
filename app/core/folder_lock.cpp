#include "core/folder_lock.h"

#include <cstdio>

#include "core/client_rules.h"
#include "core/folder.h"
#include "language/messages.h"
#include "platform/platform.h"

namespace kestrova {

result<folderLock> lockRoot(const std::string& root) {
  // The folder's identity, not its spelling, names the lock: letter case or
  // a second drive letter onto the same volume meet the same mutex.
  result<platform::fileIdentity> id = platform::folderIdentity(root);
  if (id.err) return {{}, id.err};
  char name[64];
  std::snprintf(name, sizeof name, "Global\\KestrovaDuskmoorePatch-%08x-%08x%08x", id.value.volumeSerial,
                id.value.indexHigh, id.value.indexLow);
  result<std::unique_ptr<platform::lockHandle>> lock = platform::createNamedLock(name);
  if (lock.err) {
    if (platform::isAlreadyExists(lock.err)) return {{}, localizedError("уже выполняется обновление этой папки клиента")};
    return {{}, lock.err};
  }
  return {folderLock(std::move(lock.value)), {}};
}

error checkSpace(const std::string& root, std::uint64_t bytesNeeded) {
  result<std::uint64_t> available = platform::freeSpace(root);
  if (available.err) return available.err;
  return spaceFor(available.value, bytesNeeded);
}

error checkWritableTarget(const std::string& path) {
  if (error e = safePath(path)) return e;
  // No sharing at all: the open fails while any process holds the file,
  // which is how a running game shows file by file. Nothing is written.
  result<platform::file> f = platform::openExclusive(path);
  if (f.err) return localizedError("закройте игру и проверьте доступ к файлу %s: %w", path, f.err);
  return f.value.close();
}

}  // namespace kestrova
