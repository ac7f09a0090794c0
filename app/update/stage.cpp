#include "update/stage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/server.h"

namespace kestrova {

namespace {

// Large enough that a loopback download is not bound by the number of
// calls, small enough to keep the run's memory flat.
constexpr std::size_t copyChunk = 256 * 1024;
// Objects downloaded at once, one connection each.
constexpr std::size_t parallelDownloads = 4;

// The first failure of a copy and of closing its file: one error, or both
// joined when both failed.
error joinedFailure(error first, error second) {
  if (first && second) return join({std::move(first), std::move(second)});
  return first ? first : second;
}

// The subfolders of a transaction folder, parents first.
std::vector<std::string> transactionFolders(const std::string& work) {
  std::string old = joinPath(work, "old");
  return {joinPath(work, "new"),           old,
          joinPath(old, "System-ru"),      joinPath(old, "System-eu"),
          joinPath(old, "SysTextures"),    joinPath(old, "Sounds")};
}

}  // namespace

std::uint64_t stagingNeed(const installPlan& plan) {
  std::uint64_t need = stagingHeadroom;
  for (const fileChange& c : plan.Changes) need += static_cast<std::uint64_t>(c.Size);
  return need;
}

error writeSynced(const std::string& path, reader& source, std::string_view expectedDigest) {
  if (error e = safePath(path)) return e;
  auto created = platform::createExclusive(path, 0600);
  if (created.err) return created.err;
  platform::file& f = created.value;

  sha256Hasher hasher;
  auto buffer = std::make_unique<char[]>(copyChunk);
  error copyErr;
  for (;;) {
    readResult r = source.read(buffer.get(), copyChunk);
    if (r.count > 0) {
      hasher.update(buffer.get(), r.count);
      if (error e = f.write(buffer.get(), r.count)) {
        copyErr = e;
        break;
      }
    }
    if (r.err) {
      copyErr = r.err;
      break;
    }
    if (r.count == 0) break;
  }
  if (!copyErr) copyErr = f.sync();
  error closeErr = f.close();
  if (copyErr || closeErr) return joinedFailure(copyErr, closeErr);

  if (!expectedDigest.empty() && hasher.hexDigest() != expectedDigest) {
    return localizedError("неверный SHA-256: %s", baseName(path));
  }
  return {};
}

std::string stageFile(const std::string& work, std::size_t position) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu", position);
  return joinPath(work, "new", name);
}

error downloadObject(const context& ctx, downloadRoute& route, const std::string& updateBase,
                     const std::string& partials, const std::string& destination, const byteReport& onBytes,
                     const fileChange& change, const options& opts) {
  resumableObject object;
  object.url = updateBase + "objects/" + change.After;
  object.mirror = cdnURL(object.url, opts);
  object.partial = partialPath(partials, change.After);
  object.size = change.Size;
  object.digest = change.After;
  object.name = baseName(destination);
  if (error e = fetchResumable(ctx, route, object, onBytes)) return e;
  // The complete, flushed object becomes the staged file; the caller makes
  // the folder durable before it publishes it.
  if (error e = safePath(destination)) return e;
  return platform::renameNoReplace(object.partial, destination);
}

result<std::string> prepareUpdate(const context& ctx, const std::string& updateBase, const std::string& root,
                                  updateProgress& record, const progressCallback& progress,
                                  const installPlan& plan, const options& opts) {
  // The distinct contents to fetch, each with the first change that needs it.
  std::map<std::string, std::int64_t> contents;
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (!c.After.empty() && contents.emplace(c.After, c.Size).second) firsts.push_back(i);
  }
  // Partials of contents no longer needed go; the bytes of the others are
  // on the disk already.
  auto kept = prunePartials(partialFolder(root), contents);
  if (kept.err) return {{}, kept.err};
  const std::uint64_t need = stagingNeed(plan);
  const std::uint64_t onDisk = std::min<std::uint64_t>(static_cast<std::uint64_t>(kept.value), need - stagingHeadroom);
  if (error e = checkSpace(root, need - onDisk)) return {{}, e};
  if (error e = checkGameClosed(root)) return {{}, e};
  for (const fileChange& c : plan.Changes) {
    if (c.Before.empty()) continue;
    if (error e = checkWritableTarget(full(root, c.Path))) return {{}, e};
  }
  if (!firsts.empty()) {
    if (error e = makePartialFolder(root)) return {{}, e};
  }
  const std::string partials = partialFolder(root);

  auto made = platform::makeTempDir(root, workFolderPrefix);
  if (made.err) return {{}, made.err};
  const std::string work = made.value;
  // Staged downloads, by position of the content in `firsts`.
  std::vector<char> staged(firsts.size(), 0);
  // From here on every failure takes the work folder with it; complete
  // downloads go back into the partial store first, so that the next try
  // does not fetch them again.
  auto fail = [&](error e) -> result<std::string> {
    for (std::size_t j = 0; j < firsts.size(); ++j) {
      if (staged[j] == 0) continue;
      const std::string back = partialPath(partials, plan.Changes[firsts[j]].After);
      if (!safePath(back)) (void)platform::renameNoReplace(stageFile(work, firsts[j]), back);
    }
    (void)platform::removeAll(work);
    return {{}, std::move(e)};
  };

  const std::vector<std::string> folders = transactionFolders(work);
  for (const std::string& folder : folders) {
    if (error e = platform::makeDir(folder, 0700)) return fail(e);
  }
  {
    stringReader journal(encodePlan(plan));
    if (error e = writeSynced(joinPath(work, planFileName), journal, "")) return fail(e);
  }

  record.Phase = "download";
  record.Started = std::chrono::system_clock::now();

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
        error fetched = downloadObject(workers.ctx, route, updateBase, partials, stageFile(work, firsts[j]),
                                       [&](std::int64_t n, bool fromDisk) {
                                         std::lock_guard lock(mu);
                                         record.Received += n;
                                         if (fromDisk) record.Resumed += n;
                                         if (progress) progress(record);
                                       },
                                       c, opts);
        std::lock_guard lock(mu);
        if (!fetched) {
          staged[j] = 1;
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
    for (std::size_t t = 1; t < count; ++t) helpers.emplace_back(worker);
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
    error copied = writeSynced(stageFile(work, i), cancellable, c.After);
    error closed = source.value.close();
    if (error e = joinedFailure(copied, closed)) return fail(localizedError("%s: %w", c.Path, e));
  }
  if (error e = ctx.err()) return fail(e);

  // The journal and the staged files must be durable before the folder is
  // published under the pending name.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (error e = platform::syncDir(*it)) return fail(e);
  }
  if (error e = platform::syncDir(work)) return fail(e);

  const std::string pending = joinPath(root, pendingFolderName);
  if (error e = safePath(pending)) return fail(e);
  auto existing = platform::lstatEntry(pending);
  if (!existing.err || !platform::isNotFound(existing.err)) {
    return fail(localizedError("сначала восстановите незавершённое обновление"));
  }
  if (error e = platform::renameNoReplace(work, pending)) return fail(e);
  // Published: from here on the next run's recovery owns the folder, so a
  // failure to make the rename durable leaves it in place.
  if (error e = platform::syncDir(root)) return {{}, e};
  return {pending, {}};
}

}  // namespace kestrova
