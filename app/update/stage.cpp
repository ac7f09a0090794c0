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

error downloadObject(const context& ctx, downloadRoute& route, const std::string& updateBase, partialStore& store,
                     const platform::folder& destination, const std::string& name, const byteReport& onBytes,
                     const fileChange& change, const options& opts, handOffBuffers* buffers, flushQueue* parts) {
  resumableObject object = contentObject(updateBase, change.After, change.Size, name, store, opts, buffers);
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
  return store.moveOut(change.After, destination, name);
}

namespace {

const char* const writeFailed = "не удалось записать файл %s: %w";

// The distinct contents a plan needs, each with its size and the first
// change that needs it.
struct contentList {
  std::map<std::string, std::int64_t> sizes;
  std::vector<std::size_t> firsts;
};

contentList contentsOf(const installPlan& plan) {
  contentList out;
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (!c.After.empty() && out.sizes.emplace(c.After, c.Size).second) out.firsts.push_back(i);
  }
  return out;
}

// Partials of contents no longer needed go; the bytes of the others are on
// the disk already, and the room asked for is what is still missing. Not
// enough room names what of ours takes room in the root.
error checkRoom(const std::string& root, partialStore& store, const installPlan& plan, const contentList& contents) {
  // What earlier tries got of the contents' other forms stays as well.
  std::map<std::string, std::int64_t> stored = contents.sizes;
  addFormObjects(plan, stored);
  auto kept = store.prune(stored);
  if (kept.err) return kept.err;
  const std::uint64_t need = stagingNeed(plan);
  const std::uint64_t onDisk = std::min<std::uint64_t>(static_cast<std::uint64_t>(kept.value), need - stagingHeadroom);
  error e = checkSpace(root, need - onDisk);
  if (!e) return {};
  const archiveSpace archives = systemCode(e) == 0 ? archivesIn(root) : archiveSpace{};
  if (archives.names.empty()) return e;
  std::string names;
  for (const std::string& n : archives.names) names += (names.empty() ? "" : ", ") + n;
  const std::uint64_t mib = (archives.bytes + 1048575) / 1048576;
  return localizedError("%w\nАрхивы прежних обновлений в папке клиента занимают %d МБ: %s", e, mib, names);
}

// The game is closed and every file to be replaced may be replaced.
error checkTargets(const std::string& root, const installPlan& plan) {
  if (error e = checkGameClosed(root)) return e;
  for (const fileChange& c : plan.Changes) {
    if (c.Before.empty()) continue;
    if (error e = checkWritableTarget(full(root, c.Path))) return e;
  }
  return {};
}

// A work folder being filled: made fresh and private in the root, held open
// with its folders (new, old and old's managed folders) by handle, and
// published under the pending name in one rename relative to the root.
class workArea {
 public:
  error make(const std::string& root) {
    root_ = root;
    auto top = platform::openFolder(root);
    if (top.err) return top.err;
    rootFolder_ = std::move(top.value);
    auto made = platform::makeTempFolderAt(rootFolder_, workFolderPrefix);
    if (made.err) {
      return localizedError("не удалось создать папку %s: %w", joinPath(root, std::string(workFolderPrefix) + "…"),
                            made.err);
    }
    name_ = made.value;
    auto work = rootFolder_.openFolder(name_);
    if (work.err) return work.err;
    work_ = std::move(work.value);
    if (error e = makeIn(work_, stagedFolderName)) return e;
    if (error e = makeIn(work_, backupFolderName)) return e;
    for (const char* managed : managedFolders) {
      if (error e = makeIn(held_[1], managed)) return e;
    }
    return {};
  }

  std::string path() const { return joinPath(root_, name_); }
  const platform::folder& work() const { return work_; }
  const platform::folder& staged() const { return held_[0]; }

  // The journal, not yet flushed (the queue flushes it with the rest).
  error writeJournal(const installPlan& plan, flushQueue& flushes) {
    stringReader journal(encodePlan(plan));
    if (error e = writeUnflushedAt(work_, planFileName, journal, "")) {
      return localizedError(writeFailed, joinPath(path(), planFileName), e);
    }
    flushes.add(work_, planFileName, writeFailed, joinPath(path(), planFileName));
    return {};
  }

  // Makes the journal and the staged files durable, then renames the work
  // folder to the pending name. After the rename the next run's recovery
  // owns the folder.
  result<std::string> publish() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (error e = it->sync()) return {{}, e};
    }
    if (error e = work_.sync()) return {{}, e};
    const std::string pending = joinPath(root_, pendingFolderName);
    auto existing = rootFolder_.statEntry(pendingFolderName);
    if (!existing.err || !platform::isNotFound(existing.err)) {
      return {{}, localizedError("сначала восстановите незавершённое обновление")};
    }
    // Windows renames a folder only while nobody holds anything in it open.
    held_.clear();
    work_ = {};
    if (error e = platform::renameAtSynced(rootFolder_, name_, rootFolder_, pendingFolderName)) {
      // Renamed, only the flush failed: published all the same.
      if (!rootFolder_.statEntry(pendingFolderName).err) {
        published_ = true;
        return {{}, e};
      }
      return {{}, localizedError("не удалось переименовать %s в %s: %w", path(), pending, e)};
    }
    published_ = true;
    return {pending, {}};
  }

  // Whether the folder went under the pending name.
  bool published() const { return published_; }

  // After a failure: complete downloads go back into the partial store, so
  // that the next try does not fetch them again, and the work folder goes,
  // removed through the root's handle without following anything in it.
  void abandon(partialStore& store, const installPlan& plan, const contentList& contents,
               const std::vector<char>& staged) {
    if (published_ || !rootFolder_.isOpen() || name_.empty()) return;
    if (held_.size() > 0) {
      for (std::size_t j = 0; j < contents.firsts.size(); ++j) {
        if (staged[j] == 0) continue;
        (void)store.keep(held_[0], stagedName(contents.firsts[j]), plan.Changes[contents.firsts[j]].After);
      }
    }
    held_.clear();
    work_ = {};
    (void)rootFolder_.removeTree(name_);
  }

 private:
  error makeIn(const platform::folder& parent, const char* name) {
    if (error e = parent.makeFolder(name)) return localizedError("не удалось создать папку %s: %w", parent.at(name), e);
    auto opened = parent.openFolder(name);
    if (opened.err) return opened.err;
    held_.push_back(std::move(opened.value));
    return {};
  }

  std::string root_;
  std::string name_;
  platform::folder rootFolder_;
  platform::folder work_;
  std::vector<platform::folder> held_;
  bool published_ = false;
};

// Fetches every distinct content into the staged folder, up to
// parallelDownloads at once, one connection each, taken in plan order. The
// record and the callback are shared under one lock, so the callback never
// runs concurrently with itself; the first failure cancels the others.
// `staged` marks the contents that arrived.
error downloadContents(const context& ctx, const std::string& updateBase, const std::string& root, partialStore& store,
                       const workArea& area, updateProgress& record, const progressCallback& progress,
                       const installPlan& plan, const contentList& contents, std::vector<char>& staged,
                       flushQueue& flushes, const options& opts) {
  // The forms each content is tried in; the bytes to fetch are those of the
  // first form of each (the whole object when the store holds all of it).
  std::vector<std::vector<fetchForm>> tries;
  record.Bytes = 0;
  for (std::size_t f : contents.firsts) {
    std::int64_t heldSize = -1;
    if (store.isOpen()) {
      auto info = store.folder().statEntry(plan.Changes[f].After);
      if (!info.err && info.value.kind == platform::entryKind::regular) heldSize = info.value.size;
    }
    tries.push_back(formsToTry(plan, f, heldSize));
    record.Bytes += tries.back().front().size;
  }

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
        if (first || next >= contents.firsts.size() || workers.ctx.err()) return;
        j = next++;
        record.Path = plan.Changes[contents.firsts[j]].Path;
        if (progress) progress(record);
      }
      const fileChange& c = plan.Changes[contents.firsts[j]];
      const std::string name = stagedName(contents.firsts[j]);
      error fetched = fetchContent(
          workers.ctx, route, updateBase, root, store, area.staged(), name,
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
        flushes.add(area.staged(), name, "%s: %w", c.Path);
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
  const std::size_t count = std::min(parallelDownloads, contents.firsts.size());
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
  if (first) return first;
  return ctx.err();
}

// Contents that several changes share are copied locally from the first
// staged file, in plan order (local copies do not move Received).
error copySharedContents(const context& ctx, const workArea& area, updateProgress& record,
                         const progressCallback& progress, const installPlan& plan, const contentList& contents,
                         flushQueue& flushes) {
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (error e = ctx.err()) return e;
    if (c.After.empty() || std::find(contents.firsts.begin(), contents.firsts.end(), i) != contents.firsts.end()) {
      continue;
    }
    record.Path = c.Path;
    if (progress) progress(record);
    auto sourceIndex = std::find_if(contents.firsts.begin(), contents.firsts.end(),
                                     [&](std::size_t f) { return plan.Changes[f].After == c.After; });
    auto source = area.staged().openFile(stagedName(*sourceIndex));
    if (source.err) return localizedError("%s: %w", c.Path, source.err);
    platform::fileReader fileSource(source.value);
    progressReader cancellable(ctx, fileSource);
    const std::string name = stagedName(i);
    error copied = writeUnflushedAt(area.staged(), name, cancellable, c.After);
    error closed = source.value.close();
    if (error e = join({copied, closed})) return localizedError("%s: %w", c.Path, e);
    flushes.add(area.staged(), name, "%s: %w", c.Path);
  }
  return ctx.err();
}

}  // namespace

result<std::string> prepareUpdate(const context& ctx, const std::string& updateBase, const std::string& root,
                                  updateProgress& record, const progressCallback& progress,
                                  const installPlan& plan, const options& opts) {
  platform::faultScope faults(opts.faults);
  const contentList contents = contentsOf(plan);
  auto opened = partialStore::ofClient(root);
  if (opened.err) return {{}, opened.err};
  partialStore& store = opened.value;
  if (error e = checkRoom(root, store, plan, contents)) return {{}, e};
  if (error e = checkTargets(root, plan)) return {{}, e};
  // Made before the downloads share it.
  if (!contents.firsts.empty()) {
    if (error e = store.make()) return {{}, e};
  }

  workArea area;
  // Staged downloads, by position of the content in `contents.firsts`.
  std::vector<char> staged(contents.firsts.size(), 0);
  // The journal and the staged files are flushed while the downloads go
  // on, all before the publishing rename.
  flushQueue flushes(parallelFlushes);
  // From here on every failure takes the work folder with it. A store that
  // keeps nothing goes again, with a state folder made for it.
  auto fail = [&](error e) -> result<std::string> {
    flushes.stop();
    area.abandon(store, plan, contents, staged);
    store.removeIfEmpty();
    return {{}, std::move(e)};
  };

  if (error e = area.make(root)) return fail(e);
  if (error e = area.writeJournal(plan, flushes)) return fail(e);
  record.Phase = "download";
  record.Started = std::chrono::system_clock::now();
  if (error e = downloadContents(ctx, updateBase, root, store, area, record, progress, plan, contents, staged, flushes,
                                 opts)) {
    return fail(e);
  }
  if (error e = copySharedContents(ctx, area, record, progress, plan, contents, flushes)) return fail(e);
  if (error e = flushes.finish()) return fail(e);
  auto pending = area.publish();
  // Published but not flushed: from here on the next run's recovery owns the
  // folder, so it stays in place, and the run stops here.
  if (pending.err) return area.published() ? pending : fail(pending.err);
  return pending;
}

}  // namespace kestrova
