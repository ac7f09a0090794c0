/*
 * Opens the folders a transaction works in and reads, tests and writes entries through those
 * handles. Opening goes from the root down, each folder below it opened through its parent's
 * handle, and a failure at any step returns the error instead of a partly filled set. A catalog
 * path is then split in two: its first part selects the held folder, the rest is the name used
 * inside it. A missing backup folder is stood for by an unopened handle, which the digest and
 * presence checks treat as an empty folder.
 */
#include "update/held.h"

#include <memory>

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "text/paths.h"
#include "language/messages.h"
#include "update/layout.h"
#include "update/partial.h"

namespace kestrova {

namespace {

// Finds the slot by the part before the first slash, compared exactly: "System-ru/l2.ini" is
// looked up as "System-ru". A result of managedFolders.size() means no match, so callers must test
// the index before using it.
std::size_t managedIndex(std::string_view managedPath) {
  const std::string_view top = managedPath.substr(0, managedPath.find('/'));
  for (std::size_t i = 0; i < managedFolders.size(); ++i) {
    if (top == managedFolders[i]) return i;
  }
  return managedFolders.size();
}

// safePath for the message, then the handle, which refuses a link that
// appears after the check.
result<platform::folder> openChecked(const platform::folder& parent, const std::string& name) {
  if (error e = safePath(parent.at(name))) return {{}, e};
  return parent.openFolder(name);
}

// A folder of the backup area, as openChecked opens it; with `removed`, a
// link in its place is removed itself and the folder counts as missing.
result<platform::folder> openBackup(const platform::folder& parent, const std::string& name,
                                    std::vector<std::string>* removed) {
  auto opened = openChecked(parent, name);
  if (!opened.err || platform::isNotFound(opened.err) || removed == nullptr) return opened;
  auto info = parent.statEntry(name);
  // Only a link is removed; for anything else, or when the entry cannot be examined, the original
  // error goes back.
  if (info.err || (info.value.kind != platform::entryKind::link && !info.value.reparsePoint)) return opened;
  if (error e = parent.removeTree(name)) return {{}, linkErrorAt(e, parent.at(name))};
  if (error e = parent.sync()) return {{}, e};
  removed->push_back(parent.at(name));
  // No error but an unopened handle: the caller must test isOpen as well as the error.
  return {};
}

}  // namespace

result<heldTransaction> heldTransaction::open(const std::string& root, const std::string& folder,
                                              std::vector<std::string>* removedLinks) {
  heldTransaction held;
  if (error e = safePath(root)) return {{}, e};
  auto r = platform::openFolder(root);
  if (r.err) return {{}, r.err};
  held.root_ = std::move(r.value);
  for (std::size_t i = 0; i < managedFolders.size(); ++i) {
    // A missing managed folder is an error here, while the staged folder and the backup folders
    // may be missing.
    auto m = openChecked(held.root_, managedFolders[i]);
    if (m.err) return {{}, m.err};
    held.managed_[i] = std::move(m.value);
  }
  auto t = openChecked(held.root_, baseName(folder));
  if (t.err) return {{}, t.err};
  held.transaction_ = std::move(t.value);
  auto n = openChecked(held.transaction_, stagedFolderName);
  if (n.err && !platform::isNotFound(n.err)) return {{}, n.err};
  held.staged_ = std::move(n.value);
  auto old = openBackup(held.transaction_, backupFolderName, removedLinks);
  if (old.err && !platform::isNotFound(old.err)) return {{}, old.err};
  if (!old.err && old.value.isOpen()) {
    for (std::size_t i = 0; i < managedFolders.size(); ++i) {
      auto b = openBackup(old.value, managedFolders[i], removedLinks);
      if (b.err && !platform::isNotFound(b.err)) return {{}, b.err};
      held.backups_[i] = std::move(b.value);
    }
  }
  return {std::move(held), {}};
}

const platform::folder& heldTransaction::target(std::string_view managedPath) const {
  // An unknown path yields this unopened folder, which digestAt and presentAt report as holding
  // nothing.
  static const platform::folder none;
  const std::size_t i = managedIndex(managedPath);
  if (i < managed_.size()) return managed_[i];
  return none;
}

const platform::folder& heldTransaction::backup(std::string_view managedPath) const {
  static const platform::folder none;
  const std::size_t i = managedIndex(managedPath);
  if (i < backups_.size()) return backups_[i];
  return none;
}

std::string entryName(std::string_view managedPath) {
  // Only the first slash splits: "a/b/c" gives "b/c", and a path without a slash comes back whole.
  const std::size_t slash = managedPath.find('/');
  return std::string(slash == std::string_view::npos ? managedPath : managedPath.substr(slash + 1));
}

result<std::string> digestAt(const context& ctx, const platform::folder& in, const std::string& name,
                             const std::string& shown) {
  if (!in.isOpen()) return {};  // a folder that does not exist holds nothing
  // `shown` is checked as a path too, so it must be the entry's real location and not just a
  // label.
  if (error e = safePath(shown)) return {{}, e};
  auto f = in.openFile(name);
  if (f.err) {
    if (platform::isNotFound(f.err)) return {};
    return {{}, f.err};
  }
  auto info = f.value.stat();
  if (info.err) return {{}, info.err};
  if (info.value.kind != platform::entryKind::regular) return {{}, localizedError("ожидался обычный файл: %s", shown)};
  platform::fileReader source(f.value);
  return sha256Of(ctx, source);
}

result<bool> presentAt(const platform::folder& in, const std::string& name) {
  if (!in.isOpen()) return {false, {}};
  // Presence is tested by opening, so an entry that exists but cannot be opened gives an error,
  // not true.
  auto f = in.openFile(name);
  if (!f.err) return {true, {}};
  if (platform::isNotFound(f.err)) return {false, {}};
  return {false, f.err};
}

namespace {

error writeAt(const platform::folder& in, const std::string& name, reader& source, std::string_view expectedDigest,
              bool flush) {
  if (error e = safePath(in.at(name))) return e;
  auto created = in.createFile(name, contentFileMode);
  if (created.err) return created.err;
  hashingReader hashed(source);
  if (error e = flush ? platform::fillSynced(created.value, hashed) : platform::fillUnflushed(created.value, hashed)) {
    return e;
  }

  // An empty expectedDigest skips the check. On a mismatch the file is already written and is not
  // removed here; decodeInto removes it so that the next form can create the name.
  if (!expectedDigest.empty() && hashed.hexDigest() != expectedDigest) {
    return localizedError("неверный SHA-256: %s", name);
  }
  return {};
}

}  // namespace

error writeSyncedAt(const platform::folder& in, const std::string& name, reader& source,
                    std::string_view expectedDigest) {
  return writeAt(in, name, source, expectedDigest, true);
}

error writeUnflushedAt(const platform::folder& in, const std::string& name, reader& source,
                       std::string_view expectedDigest) {
  return writeAt(in, name, source, expectedDigest, false);
}

}  // namespace kestrova
