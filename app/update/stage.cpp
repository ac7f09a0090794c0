#include "update/stage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/folder_lock.h"
#include "core/game.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "update/download.h"
#include "update/flush.h"
#include "update/forms.h"
#include "update/held.h"
#include "update/partial.h"
#include "update/server.h"
#include "update/store.h"

namespace kestrova {

namespace {

// Objects downloaded at once, one connection each.
constexpr std::size_t parallelDownloads = 4;
// Staged files flushed at once while the downloads go on.
constexpr std::size_t parallelFlushes = 4;

}  // namespace

std::uint64_t stagingNeed(const installPlan& plan) {
  std::uint64_t need = stagingHeadroom;
  for (const fileChange& c : plan.Changes) need += static_cast<std::uint64_t>(c.Size);
  return need;
}

error writeSynced(const std::string& path, reader& source, std::string_view expectedDigest) {
  if (error e = safePath(path)) return e;
  // The file is made relative to its folder, held open: a folder swapped for
  // a link after the check is not followed.
  auto parent = platform::openFolder(parentDir(path));
  if (parent.err) return parent.err;
  return writeSyncedAt(parent.value, baseName(path), source, expectedDigest);
}

std::string stageFile(const std::string& work, std::size_t position) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu", position);
  return joinPath(work, "new", name);
}

error downloadObject(const context& ctx, downloadRoute& route, const std::string& updateBase,
                     const std::string& partials, const std::string& destination, const byteReport& onBytes,
                     const fileChange& change, const options& opts, handOffBuffers* buffers, flushQueue* parts) {
  resumableObject object;
  object.url = updateBase + "objects/" + change.After;
  object.mirror = cdnURL(object.url, opts);
  object.partial = partialPath(partials, change.After);
  object.size = change.Size;
  object.digest = change.After;
  object.name = baseName(destination);
  object.flushLater = true;
  object.buffers = buffers;
  if (parts != nullptr) {
    object.writeOutPart = [parts, &change](platform::file& partial, std::int64_t bytes) {
      // Without a second handle the part is left to the final flush.
      auto handle = partial.duplicate();
      if (!handle.err) parts->addPart(std::move(handle.value), bytes, "%s: %w", change.Path);
    };
  }
  if (error e = fetchResumable(ctx, route, object, onBytes, opts)) return e;
  // The complete object becomes the staged file; the caller flushes it and
  // makes the folder durable before it publishes it.
  if (error e = safePath(destination)) return e;
  return platform::renameNoReplace(object.partial, destination);
}

result<std::string> prepareUpdate(const context& ctx, const std::string& updateBase, const std::string& root,
                                  updateProgress& record, const progressCallback& progress,
                                  const installPlan& plan, const options& opts) {
  platform::faultScope faults(opts.faults);
  // The distinct contents to fetch, each with the first change that needs it.
  std::map<std::string, std::int64_t> contents;
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (!c.After.empty() && contents.emplace(c.After, c.Size).second) firsts.push_back(i);
  }
  // Partials of contents no longer needed go; the bytes of the others are
  // on the disk already.
  // What earlier tries got of the contents' other forms stays as well.
  std::map<std::string, std::int64_t> stored = contents;
  addFormObjects(plan, stored);
  auto kept = prunePartials(partialFolder(root), stored);
  if (kept.err) return {{}, kept.err};
  const std::uint64_t need = stagingNeed(plan);
  const std::uint64_t onDisk = std::min<std::uint64_t>(static_cast<std::uint64_t>(kept.value), need - stagingHeadroom);
  if (error e = checkSpace(root, need - onDisk)) {
    // Not enough room: say what of ours takes room in the root.
    const archiveSpace archives = systemCode(e) == 0 ? archivesIn(root) : archiveSpace{};
    if (archives.names.empty()) return {{}, e};
    std::string names;
    for (const std::string& n : archives.names) names += (names.empty() ? "" : ", ") + n;
    const std::uint64_t mib = (archives.bytes + 1048575) / 1048576;
    return {{}, localizedError("%w\nАрхивы прежних обновлений в папке клиента занимают %d МБ: %s", e, mib, names)};
  }
  if (error e = checkGameClosed(root)) return {{}, e};
  for (const fileChange& c : plan.Changes) {
    if (c.Before.empty()) continue;
    if (error e = checkWritableTarget(full(root, c.Path))) return {{}, e};
  }
  const std::string state = joinPath(root, stateFolderName);
  const bool hadState = !platform::lstatEntry(state).err;
  if (!firsts.empty()) {
    if (error e = makePartialFolder(root)) return {{}, e};
  }
  const std::string partials = partialFolder(root);

  auto made = platform::makeTempDir(root, workFolderPrefix);
  if (made.err) {
    return {{}, localizedError("не удалось создать папку %s: %w", joinPath(root, std::string(workFolderPrefix) + "…"),
                               made.err)};
  }
  const std::string work = made.value;
  // Staged downloads, by position of the content in `firsts`.
  std::vector<char> staged(firsts.size(), 0);
  // From here on every failure takes the work folder with it; complete
  // downloads go back into the partial store first, so that the next try
  // does not fetch them again.
  // The root and the work folder held open: the subfolders, the journal and
  // the publishing rename are made relative to them. A failure lets go of
  // them first: Windows removes a folder only once nobody holds it open.
  result<platform::folder> rootFolder;
  result<platform::folder> workFolder;
  std::vector<platform::folder> held;
  // The journal and the staged files are flushed while the downloads go
  // on, all before the publishing rename.
  flushQueue flushes(parallelFlushes);
  auto fail = [&](error e) -> result<std::string> {
    flushes.stop();
    held.clear();
    workFolder.value = {};
    for (std::size_t j = 0; j < firsts.size(); ++j) {
      if (staged[j] == 0) continue;
      const std::string back = partialPath(partials, plan.Changes[firsts[j]].After);
      if (!safePath(back)) (void)platform::renameNoReplace(stageFile(work, firsts[j]), back);
    }
    (void)platform::removeAll(work);
    // A store that keeps nothing goes again, with a state folder made for it.
    if (!safePath(partials) && !platform::removeDir(partials) && !hadState) (void)platform::removeDir(state);
    return {{}, std::move(e)};
  };

  rootFolder = platform::openFolder(root);
  if (rootFolder.err) return fail(rootFolder.err);
  workFolder = rootFolder.value.openFolder(baseName(work));
  if (workFolder.err) return fail(workFolder.err);
  auto makeIn = [&](const platform::folder& parent, const char* name) -> error {
    if (error e = parent.makeFolder(name)) return localizedError("не удалось создать папку %s: %w", parent.at(name), e);
    auto opened = parent.openFolder(name);
    if (opened.err) return opened.err;
    held.push_back(std::move(opened.value));
    return {};
  };
  if (error e = makeIn(workFolder.value, "new")) return fail(e);
  if (error e = makeIn(workFolder.value, "old")) return fail(e);
  for (const char* name : managedFolders) {
    if (error e = makeIn(held[1], name)) return fail(e);
  }
  const char* const writeFailed = "не удалось записать файл %s: %w";
  {
    stringReader journal(encodePlan(plan));
    if (error e = writeUnflushedAt(workFolder.value, planFileName, journal, "")) {
      return fail(localizedError(writeFailed, joinPath(work, planFileName), e));
    }
    flushes.add(workFolder.value, planFileName, writeFailed, joinPath(work, planFileName));
  }
  const platform::folder& stagedFolder = held[0];

  record.Phase = "download";
  record.Started = std::chrono::system_clock::now();
  // The forms each content is tried in; the bytes to fetch are those of the
  // first form of each (the whole object when the store holds all of it).
  std::vector<std::vector<fetchForm>> tries;
  record.Bytes = 0;
  for (std::size_t f : firsts) {
    const std::string inStore = partialPath(partials, plan.Changes[f].After);
    std::int64_t heldSize = -1;
    if (!safePath(inStore)) {
      auto info = platform::lstatEntry(inStore);
      if (!info.err && info.value.kind == platform::entryKind::regular) heldSize = info.value.size;
    }
    tries.push_back(formsToTry(plan, f, heldSize));
    record.Bytes += tries.back().front().size;
  }

  // Up to parallelDownloads objects at once, one connection each, taken in
  // plan order. The record and the callback are shared under one lock, so
  // the callback never runs concurrently with itself; the first failure
  // cancels the others.
  {
    std::mutex mu;
    error first;
    std::size_t next = 0;
    downloadRoute route;
    cancelableContext workers = withCancel(ctx);
    auto worker = [&] {
      handOffBuffers buffers;
      for (;;) {
        std::size_t j = 0;
        {
          std::lock_guard lock(mu);
          if (first || next >= firsts.size() || workers.ctx.err()) return;
          j = next++;
          record.Path = plan.Changes[firsts[j]].Path;
          if (progress) progress(record);
        }
        const fileChange& c = plan.Changes[firsts[j]];
        error fetched = fetchContent(
            workers.ctx, route, updateBase, root, partials, stageFile(work, firsts[j]),
            [&](std::int64_t n, bool fromDisk) {
              std::lock_guard lock(mu);
              // The file shown is the one whose bytes just came.
              record.Path = c.Path;
              record.Received += n;
              if (fromDisk) record.Resumed += n;
              if (progress) progress(record);
            },
            [&](std::int64_t more) {
              std::lock_guard lock(mu);
              record.Bytes += more;
            },
            c, tries[j], opts, &buffers, &flushes);
        std::lock_guard lock(mu);
        if (!fetched) {
          staged[j] = 1;
          flushes.add(stagedFolder, baseName(stageFile(work, firsts[j])), "%s: %w", c.Path);
          continue;
        }
        if (!first) {
          // A cancelled run reports its own cancellation, not that of a worker.
          first = localizedError("%s: %w", c.Path, ctx.err() ? ctx.err() : fetched);
          workers.cancel();
        }
        return;
      }
    };
    const std::size_t count = std::min(parallelDownloads, firsts.size());
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < count; ++t) {
      helpers.emplace_back([&] {
        platform::faultScope helperFaults(opts.faults);
        worker();
      });
    }
    worker();
    for (std::thread& t : helpers) t.join();
    workers.cancel();
    if (first) return fail(first);
    if (error e = ctx.err()) return fail(e);
  }

  // Contents that several changes share are copied locally from the first
  // staged file, in plan order (local copies do not move Received).
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (error e = ctx.err()) return fail(e);
    if (c.After.empty() || std::find(firsts.begin(), firsts.end(), i) != firsts.end()) continue;
    record.Path = c.Path;
    if (progress) progress(record);
    auto sourceIndex = std::find_if(firsts.begin(), firsts.end(),
                                     [&](std::size_t f) { return plan.Changes[f].After == c.After; });
    const std::string earlier = stageFile(work, *sourceIndex);
    if (error e = safePath(earlier)) return fail(e);
    auto source = platform::openRead(earlier);
    if (source.err) return fail(source.err);
    platform::fileReader fileSource(source.value);
    progressReader cancellable(ctx, fileSource);
    const std::string name = baseName(stageFile(work, i));
    error copied = writeUnflushedAt(stagedFolder, name, cancellable, c.After);
    error closed = source.value.close();
    if (error e = join({copied, closed})) return fail(localizedError("%s: %w", c.Path, e));
    flushes.add(stagedFolder, name, "%s: %w", c.Path);
  }
  if (error e = ctx.err()) return fail(e);
  if (error e = flushes.finish()) return fail(e);

  // The journal and the staged files must be durable before the folder is
  // published under the pending name.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (error e = it->sync()) return fail(e);
  }
  if (error e = workFolder.value.sync()) return fail(e);

  const std::string pending = joinPath(root, pendingFolderName);
  if (error e = safePath(pending)) return fail(e);
  auto existing = platform::lstatEntry(pending);
  if (!existing.err || !platform::isNotFound(existing.err)) {
    return fail(localizedError("сначала восстановите незавершённое обновление"));
  }
  held.clear();
  workFolder.value = {};
  if (error e = platform::renameAtSynced(rootFolder.value, baseName(work), rootFolder.value, pendingFolderName)) {
    // Published but not flushed: from here on the next run's recovery owns
    // the folder, so it stays in place, and the run stops here.
    if (!platform::lstatEntry(pending).err) return {{}, e};
    return fail(localizedError("не удалось переименовать %s в %s: %w", work, pending, e));
  }
  return {pending, {}};
}

}  // namespace kestrova
