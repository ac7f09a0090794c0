// The folders one transaction works in, held open by handle while it works:
// the client root, its four managed folders, and the transaction folder with
// `new`, `old` and old's four folders. Every move and removal of apply and
// rollback goes through these handles, so a folder swapped for a link after
// it was opened (checked by `safePath` and by the handle) is never followed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "language/context.h"
#include "language/error.h"
#include "language/reader.h"

namespace kestrova {

class heldTransaction {
 public:
  // Opens the root's folders and the transaction folder `folder`, which lies
  // directly in the root. A missing backup folder is allowed (nothing can be
  // in it); a link anywhere is refused. With `removedLinks` (a rollback), a
  // link in the backup area instead of one of its folders is removed itself
  // (never followed), its path added there, and the folder counts as missing:
  // nothing of ours can be behind it, since apply refuses to start on it.
  static result<heldTransaction> open(const std::string& root, const std::string& folder,
                                      std::vector<std::string>* removedLinks = nullptr);

  const platform::folder& root() const { return root_; }
  const platform::folder& transaction() const { return transaction_; }
  const platform::folder& staged() const { return staged_; }
  // The managed folder of a catalog path ("System-ru/l2.ini") and the one
  // that holds its backup.
  const platform::folder& target(std::string_view managedPath) const;
  const platform::folder& backup(std::string_view managedPath) const;

 private:
  platform::folder root_;
  platform::folder transaction_;
  platform::folder staged_;
  std::array<platform::folder, 4> managed_;
  std::array<platform::folder, 4> backups_;
};

// The file name of a catalog path (the part after "/").
std::string entryName(std::string_view managedPath);

// SHA-256 of the entry `name` in `in`, read through the handle without
// following a link: empty when nothing is there, an error for anything that
// is no regular file. `shown` is the path for messages.
result<std::string> digestAt(const context& ctx, const platform::folder& in, const std::string& name,
                             const std::string& shown);

// Whether the entry `name` exists in `in` (not following a link).
result<bool> presentAt(const platform::folder& in, const std::string& name);

// The mode content files are created with where modes apply (the umask
// takes its share): what becomes a game file is readable as any other file
// the player installs, not only by the user who ran the update.
inline constexpr unsigned contentFileMode = 0644;

// writeSynced relative to a held folder: exclusive create of `name` in
// `in`, copy while hashing, flush, close, optional digest check.
error writeSyncedAt(const platform::folder& in, const std::string& name, reader& source,
                    std::string_view expectedDigest);

// The same without the flush, for a staged file that the caller flushes
// (folder::syncFile) before the folder that holds it is published.
error writeUnflushedAt(const platform::folder& in, const std::string& name, reader& source,
                       std::string_view expectedDigest);

}  // namespace kestrova
