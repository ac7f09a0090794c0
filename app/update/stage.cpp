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
#include "update/server.h"

namespace kestrova {

namespace {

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
  hashingReader hashed(source);
  if (error e = platform::createSynced(path, hashed, 0600)) return e;
  if (!expectedDigest.empty() && hashed.hexDigest() != expectedDigest) {
    return localizedError("неверный SHA-256: %s", baseName(path));
  }
  return {};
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
  if (error e = checkSpace(root, stagingNeed(plan))) return {{}, e};
  if (error e = checkGameClosed(root)) return {{}, e};
  for (const fileChange& c : plan.Changes) {
    if (c.Before.empty()) continue;
    if (error e = checkWritableTarget(full(root, c.Path))) return {{}, e};
  }

  auto made = platform::makeTempDir(root, workFolderPrefix);
  if (made.err) return {{}, made.err};
  const std::string work = made.value;
  // From here on every failure takes the work folder with it.
  auto fail = [&](error e) -> result<std::string> {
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

  // Staged files of contents already downloaded in this run, by digest.
  std::map<std::string, std::string> downloaded;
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
      if (error e = join({copied, closed})) return fail(localizedError("%s: %w", c.Path, e));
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
