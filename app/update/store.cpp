/*
 * Housekeeping in the client root around a transaction: staged objects go back into the partial
 * store, leftover work folders are removed, and the space taken by archives is measured. Entries
 * are listed and examined through folder handles, and links are skipped rather than entered.
 * Saving and measuring are best effort and report no error, while removal returns its failures to
 * the caller.
 */
#include "update/store.h"

#include <algorithm>

#include "core/catalog.h"
#include "core/folder.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "update/layout.h"

namespace kestrova {

namespace {

bool allDigits(std::string_view s) {
  // Empty text is refused, so a name that is just the work prefix does not count as a work folder.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bytes of the regular files below the held folder `in`; links and
// whatever resolves elsewhere count nothing and are not entered.
std::uint64_t bytesBelow(const platform::folder& in, int depth) {
  auto names = in.list();
  std::uint64_t sum = 0;
  for (const std::string& n : names.value) {
    auto info = in.statEntry(n);
    if (info.err || info.value.reparsePoint) continue;
    if (info.value.kind == platform::entryKind::regular) {
      sum += static_cast<std::uint64_t>(info.value.size);
    } else if (info.value.kind == platform::entryKind::directory && depth < 8) {
      // The archive itself is read at depth 1, so files up to seven folders below it count and
      // deeper ones do not. A folder that cannot be opened adds 0.
      auto inner = in.openFolder(n);
      if (!inner.err) sum += bytesBelow(inner.value, depth + 1);
    }
  }
  return sum;
}

result<platform::folder> openRoot(const std::string& root) {
  if (error e = safePath(root)) return {{}, e};
  return platform::openFolder(root);
}

}  // namespace

// Staged names come from positions in the plan, so `plan` must be the one the folder was staged
// from.
void keepStagedObjects(const std::string& root, const platform::folder& staged, const installPlan& plan) {
  if (!staged.isOpen()) return;
  auto store = partialStore::ofClient(root);
  if (store.err) return;
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (c.After.empty() || !validHash(c.After)) continue;
    const std::string name = stagedName(i);
    auto info = staged.statEntry(name);
    // The entry must be a plain file of the planned size with no second hard link.
    if (info.err || info.value.kind != platform::entryKind::regular || info.value.reparsePoint ||
        info.value.links != 1 || info.value.size != c.Size) {
      continue;
    }
    (void)store.value.keep(staged, name, c.After);
  }
}

error removeStaleWork(const std::string& root) {
  auto top = openRoot(root);
  if (top.err) return top.err;
  auto names = top.value.list();
  if (names.err) return names.err;
  std::vector<error> failures;
  bool removed = false;
  for (const std::string& name : names.value) {
    std::string_view n = name;
    if (!n.starts_with(workFolderPrefix) || !allDigits(n.substr(std::string_view(workFolderPrefix).size()))) continue;
    auto info = top.value.statEntry(name);
    // A link of that name is nobody's work folder.
    if (info.err || info.value.kind != platform::entryKind::directory || info.value.reparsePoint) continue;
    // One failure does not stop the loop; the remaining work folders are still tried and the
    // errors are joined.
    if (error e = top.value.removeTree(name)) {
      failures.push_back(linkErrorAt(e, top.value.at(name)));
      continue;
    }
    removed = true;
  }
  if (!failures.empty()) return join(std::move(failures));
  // The root is flushed only when something was removed.
  return removed ? top.value.sync() : error{};
}

archiveSpace archivesIn(const std::string& root) {
  archiveSpace out;
  auto top = openRoot(root);
  if (top.err) return out;
  auto names = top.value.list();
  for (const std::string& name : names.value) {
    if (!name.starts_with(backupArchivePrefix) && !name.starts_with(recoveredArchivePrefix)) continue;
    // Named before it is measured, so an unreadable archive is still listed, with 0 bytes.
    out.names.push_back(name);
    auto info = top.value.statEntry(name);
    if (info.err || info.value.reparsePoint) continue;
    if (info.value.kind == platform::entryKind::regular) {
      out.bytes += static_cast<std::uint64_t>(info.value.size);
    } else if (info.value.kind == platform::entryKind::directory) {
      auto inner = top.value.openFolder(name);
      if (!inner.err) out.bytes += bytesBelow(inner.value, 1);
    }
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace kestrova
