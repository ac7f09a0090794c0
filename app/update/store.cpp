#include "update/store.h"

#include <algorithm>

#include "core/catalog.h"
#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "update/apply.h"
#include "update/stage.h"

namespace kestrova {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The size of a regular file that is no link; -1 for anything else.
std::int64_t regularSize(const std::string& path) {
  if (safePath(path)) return -1;
  auto info = platform::lstatEntry(path);
  if (info.err || info.value.kind != platform::entryKind::regular || info.value.reparsePoint) return -1;
  return info.value.size;
}

std::uint64_t bytesBelow(const std::string& path, int depth) {
  auto info = platform::lstatEntry(path);
  if (info.err || info.value.reparsePoint) return 0;
  if (info.value.kind == platform::entryKind::regular) return static_cast<std::uint64_t>(info.value.size);
  if (info.value.kind != platform::entryKind::directory || depth > 8) return 0;
  std::uint64_t sum = 0;
  auto names = platform::listDir(path);
  for (const std::string& n : names.value) sum += bytesBelow(joinPath(path, n), depth + 1);
  return sum;
}

}  // namespace

error keepObject(const std::string& root, const std::string& file, std::string_view digest) {
  if (!validHash(digest)) return localizedError("неверный SHA-256: %s", baseName(file));
  if (error e = makePartialFolder(root)) return e;
  const std::string kept = partialPath(partialFolder(root), std::string(digest));
  if (error e = safePath(file)) return e;
  if (error e = safePath(kept)) return e;
  // Whatever is stored under this digest is at most as good as a complete,
  // verified object: ours replaces it.
  return platform::renameSynced(file, kept);
}

void keepStagedObjects(const std::string& root, const std::string& folder, const installPlan& plan) {
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (c.After.empty() || !validHash(c.After)) continue;
    const std::string staged = stageFile(folder, i);
    if (regularSize(staged) != c.Size) continue;
    (void)keepObject(root, staged, c.After);
  }
}

error removeStaleWork(const std::string& root) {
  auto names = platform::listDir(root);
  if (names.err) return names.err;
  std::vector<error> failures;
  bool removed = false;
  for (const std::string& name : names.value) {
    std::string_view n = name;
    if (!n.starts_with(workFolderPrefix) || !allDigits(n.substr(std::string_view(workFolderPrefix).size()))) continue;
    const std::string work = joinPath(root, name);
    if (error e = safePath(work)) continue;  // a link of that name is nobody's work folder
    auto info = platform::lstatEntry(work);
    if (info.err || info.value.kind != platform::entryKind::directory || info.value.reparsePoint) continue;
    // Its journal says which staged file holds which object; the store hashes
    // each one again before it is used, so an unsigned or torn journal costs
    // at most a download.
    if (auto journal = readSafe(joinPath(work, planFileName), planLimit); !journal.err) {
      if (auto plan = decodePlan(journal.value); !plan.err) keepStagedObjects(root, work, plan.value);
    }
    if (error e = platform::removeAll(work)) {
      failures.push_back(e);
    } else {
      removed = true;
    }
  }
  if (!failures.empty()) return join(std::move(failures));
  // Only a removal needs making durable; a leftover that a power loss brings
  // back is removed by the next run.
  return removed ? platform::syncDir(root) : error{};
}

archiveSpace archivesIn(const std::string& root) {
  archiveSpace out;
  auto names = platform::listDir(root);
  for (const std::string& name : names.value) {
    if (!name.starts_with(backupArchivePrefix) && !name.starts_with(recoveredArchivePrefix)) continue;
    out.names.push_back(name);
    out.bytes += bytesBelow(joinPath(root, name), 0);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace kestrova
