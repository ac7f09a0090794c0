#include "update/stage.h"

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "update/held.h"
#include "update/server.h"
#include "update/store.h"

namespace kestrova {

namespace {

// The first failure of a copy and of closing its file: one error, or both
// joined when both failed.
error joinedFailure(error first, error second) {
  if (first && second) return join({std::move(first), std::move(second)});
  return first ? first : second;
}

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

error downloadObject(const context& ctx, const std::string& updateBase, const std::string& destination,
                     const std::function<void(std::int64_t)>& onBytes, const fileChange& change,
                     const options& opts) {
  auto response = getUpdate(ctx, updateBase + "objects/" + change.After, opts);
  if (response.err) return response.err;
  std::unique_ptr<httpResponse> body = std::move(response.value);

  std::int64_t received = 0;
  networkReader network(ctx, body->body());
  // One byte beyond the size lets an oversized body fail the digest test.
  limitReader limited(network, change.Size + 1);
  progressReader counted(ctx, limited, [&](std::int64_t n) {
    received += n;
    if (onBytes) onBytes(n);
  });
  error written = writeSynced(destination, counted, change.After);
  body->close();
  if (written) return written;
  if (received != change.Size) return localizedError("размер скачанного файла не совпал");
  return {};
}

result<std::string> prepareUpdate(const context& ctx, const std::string& updateBase, const std::string& root,
                                  updateProgress& record, const progressCallback& progress,
                                  const installPlan& plan, const options& opts) {
  if (error e = checkSpace(root, stagingNeed(plan))) {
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

  auto made = platform::makeTempDir(root, workFolderPrefix);
  if (made.err) {
    return {{}, localizedError("не удалось создать папку %s: %w", joinPath(root, std::string(workFolderPrefix) + "…"),
                               made.err)};
  }
  const std::string work = made.value;
  // Staged files of contents already downloaded in this run, by digest.
  std::map<std::string, std::string> downloaded;
  // The root and the work folder held open: the subfolders, the journal and
  // the publishing rename are made relative to them.
  result<platform::folder> rootFolder;
  result<platform::folder> workFolder;
  std::vector<platform::folder> held;
  // From here on every failure takes the work folder with it; the objects
  // it completed are kept for the next try. The folders are let go of first:
  // Windows removes a folder only once nobody holds it open.
  auto fail = [&](error e) -> result<std::string> {
    held.clear();
    workFolder.value = {};
    for (const auto& [digest, staged] : downloaded) (void)keepObject(root, staged, digest);
    (void)platform::removeAll(work);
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
  for (const char* name : {"System-ru", "System-eu", "SysTextures", "Sounds"}) {
    if (error e = makeIn(held[1], name)) return fail(e);
  }
  {
    stringReader journal(encodePlan(plan));
    if (error e = writeSyncedAt(workFolder.value, planFileName, journal, "")) {
      return fail(localizedError("не удалось записать файл %s: %w", joinPath(work, planFileName), e));
    }
  }

  record.Phase = "download";
  record.Started = std::chrono::system_clock::now();

  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (error e = ctx.err()) return fail(e);
    if (c.After.empty()) continue;
    record.Path = c.Path;
    if (progress) progress(record);
    const std::string staged = stageFile(work, i);

    if (auto it = downloaded.find(c.After); it != downloaded.end()) {
      if (error e = safePath(it->second)) return fail(e);
      auto source = platform::openRead(it->second);
      if (source.err) return fail(source.err);
      platform::fileReader fileSource(source.value);
      progressReader cancellable(ctx, fileSource);
      error copied = writeSynced(staged, cancellable, c.After);
      error closed = source.value.close();
      if (error e = joinedFailure(copied, closed)) return fail(localizedError("%s: %w", c.Path, e));
      continue;
    }

    // A complete object an earlier run left behind saves the download.
    auto stored = takeStoredObject(ctx, root, c.After, c.Size, staged);
    if (stored.err) return fail(localizedError("%s: %w", c.Path, stored.err));
    if (stored.value) {
      downloaded.emplace(c.After, staged);
      record.Received += c.Size;
      if (progress) progress(record);
      continue;
    }

    error fetched = downloadObject(ctx, updateBase, staged,
                                   [&](std::int64_t n) {
                                     record.Received += n;
                                     if (progress) progress(record);
                                   },
                                   c, opts);
    if (fetched) return fail(localizedError("%s: %w", c.Path, fetched));
    downloaded.emplace(c.After, staged);
  }
  if (error e = ctx.err()) return fail(e);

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
  if (error e = platform::renameAt(rootFolder.value, baseName(work), rootFolder.value, pendingFolderName)) {
    return fail(localizedError("не удалось переименовать %s в %s: %w", work, pending, e));
  }
  // Published: from here on the next run's recovery owns the folder, so a
  // failure to make the rename durable leaves it in place.
  if (error e = rootFolder.value.sync()) return {{}, e};
  return {pending, {}};
}

}  // namespace kestrova
