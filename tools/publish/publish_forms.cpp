/*
 * Works out, for each entry of a new catalog, which compressed object and deltas are worth
 * offering, and estimates what a player then fetches. addForms collects candidates from the kept
 * releases, takes over forms whose stored objects still check out, and turns the rest into jobs.
 * runJobs spreads these over worker threads, where runJob encodes to a temporary file and decodes
 * it again. Only after all jobs have ended are forms written into the catalog, and the temporary
 * files pass to newForms. putInPlace must be called to keep them, since the destructor removes
 * what is left.
 */
#include "publish_forms.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/folder.h"
#include "core/verify.h"
#include "forms.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "text/unicode.h"

namespace kestrova::tool {
namespace {

// What the work in flight may hold in memory at once, besides one job that
// is larger alone: a delta holds its base and its file whole, and level 19
// with a long window needs about 200 MiB of match tables.
constexpr std::int64_t memoryBudget = std::int64_t{4} << 30;
constexpr std::int64_t deltaTables = std::int64_t{200} << 20;
// A flat charge: the size of the file does not enter the weight of a compress job, unlike that of
// a delta.
constexpr std::int64_t compressTables = std::int64_t{64} << 20;

// A compressed form is worth its object only when it saves 5 % of the file.
bool worthCompressing(std::int64_t formSize, std::int64_t fileSize) { return formSize * 100 <= fileSize * 95; }

// One object to make. addForms fills in the inputs, and the one worker that takes the job fills in
// the outcome. With `made` false and `err` empty the form was simply not worth having, which is no
// failure.
struct job {
  bool delta = false;
  std::string sha256;  // of the file
  std::int64_t size = 0;
  std::string source;
  std::string path;  // catalog path, for messages and progress
  std::string base;  // a delta's base digest
  std::int64_t baseSize = 0;

  // Bytes charged against memoryBudget. A 100 MiB file with a 100 MiB base weighs 100 + 200 + 200
  // = 500 MiB, so eight such deltas fit into 4 GiB at once.
  std::int64_t weight() const { return delta ? baseSize + 2 * size + deltaTables : compressTables; }
  // Bytes of input, used only to order the jobs.
  std::int64_t cost() const { return delta ? baseSize + size : size; }

  // The outcome: the object, or nothing when it is larger than the file.
  bool made = false;
  encodedObject object;
  error err;
};

// Runs without the lock of runJobs, so it touches nothing but its own job. Once an object is
// written, each way out that leaves `made` false removes the temporary file here, because addForms
// takes ownership only of objects that were made.
void runJob(job& j, const std::string& objects) {
  if (!j.delta) {
    result<encodedObject> written = writeCompressed(j.source, j.size, j.sha256, objects);
    if (written.err) {
      j.err = written.err;
      return;
    }
    j.object = written.value;
    // For a file of 1000 bytes, 950 is still accepted (95000 <= 95000) and 951 is not.
    if (!worthCompressing(j.object.size, j.size)) {
      (void)platform::removeFile(j.object.temp);
      return;
    }
    if (std::string problem = decodingProblem(j.object.temp, false, {}, j.size, j.sha256); !problem.empty()) {
      (void)platform::removeFile(j.object.temp);
      j.err = newError("the new compressed object of " + j.path + " does not give the file back: " + problem);
      return;
    }
    j.made = true;
    return;
  }
  // The base is checked against its digest while it is read: a delta made from other bytes would
  // not apply to the file players have.
  result<std::string> base = readVerified(joinPath(objects, j.base), deltaFileLimit, j.base);
  if (base.err) {
    j.err = base.err;
    return;
  }
  result<encodedObject> written = writeDelta(base.value, j.source, j.size, j.sha256, objects);
  if (written.err) {
    j.err = written.err;
    return;
  }
  j.object = written.value;
  if (j.object.temp.empty()) return;  // the base does not help
  // Only the whole file is compared here. The compressed form may still be in work on another
  // thread, so addForms compares against that later.
  if (j.object.size >= j.size) {
    (void)platform::removeFile(j.object.temp);
    return;
  }
  if (std::string problem = decodingProblem(j.object.temp, true, base.value, j.size, j.sha256); !problem.empty()) {
    (void)platform::removeFile(j.object.temp);
    j.err = newError("the new delta of " + j.path + " from " + j.base + " does not give the file back: " + problem);
    return;
  }
  j.made = true;
}

// Runs the jobs on `workers` threads, the costly ones first, within the
// memory budget; the calling thread reports progress until all are done.
void runJobs(std::vector<job>& jobs, const std::string& objects, const formSettings& settings) {
  if (jobs.empty()) return;
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of the jobs, because the maps in addForms refer to jobs by
  // position. Starting with the costly ones avoids a long job running alone at the end.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return jobs[a].cost() > jobs[b].cost(); });

  std::mutex mu;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t done = 0;
  std::int64_t held = 0;
  std::string current;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      // Only the job at the head of the order is considered, so a large one is not overtaken again
      // and again by smaller ones. `held == 0` lets a job heavier than the whole budget run by
      // itself; without it the workers would wait forever.
      changed.wait(lock, [&] {
        return next == order.size() || held == 0 || held + jobs[order[next]].weight() <= memoryBudget;
      });
      if (next == order.size()) return;
      // Taken under the lock, so no two workers get the same job. The reference stays valid while
      // unlocked because `jobs` does not grow during the run.
      job& j = jobs[order[next++]];
      held += j.weight();
      current = j.path;
      lock.unlock();
      runJob(j, objects);
      lock.lock();
      held -= j.weight();
      ++done;
      // Wakes the workers whose next job may now fit, those that find no jobs left, and the
      // calling thread.
      changed.notify_all();
    }
  };
  // At least one worker even when settings.jobs is 0, and no more than there are jobs.
  const unsigned workers = std::max(1u, std::min<unsigned>(settings.jobs, static_cast<unsigned>(jobs.size())));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  for (;;) {
    std::unique_lock lock(mu);
    // No predicate is needed: a spurious wake only reports progress once more, and a missed
    // notification costs at most 100 ms.
    changed.wait_for(lock, std::chrono::milliseconds(100));
    const std::size_t finished = done;
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): taken under the lock, used after it
    const std::string path = current;
    lock.unlock();
    if (finished == jobs.size()) break;
    // Called with the lock released, so a slow callback does not hold up the workers.
    if (settings.progress) settings.progress(finished, jobs.size(), path);
  }
  for (std::thread& t : threads) t.join();
  if (settings.progress) settings.progress(done, jobs.size(), {});
}

// Whether the object of a form that a kept catalog names is in the store
// as named.
bool present(const std::string& objects, const std::string& sha256, std::int64_t size) {
  // The cheap checks come first and spare hashing an object of the wrong kind or size; a symbolic
  // link does not count as regular. Any failure gives false, and the form is then made anew.
  const std::string path = joinPath(objects, sha256);
  auto st = platform::lstatEntry(path);
  if (st.err || st.value.kind != platform::entryKind::regular || st.value.size != size) return false;
  auto digest = sha256FileContext(context::background(), path);
  return !digest.err && digest.value == sha256;
}

}  // namespace

// An empty `temp` marks an object that has been dealt with.
newForms::~newForms() {
  for (const pending& p : objects) {
    if (!p.temp.empty()) (void)platform::removeFile(p.temp);
  }
}

// Stops at the first failure. Objects already renamed stay in the store, and the others keep their
// `temp` for the destructor to remove.
error newForms::putInPlace() {
  for (pending& p : objects) {
    if (p.temp.empty()) continue;
    auto existing = sha256FileContext(context::background(), p.target);
    if (existing.err) return existing.err;
    // An empty digest without an error is taken to mean that nothing is at the target yet.
    if (existing.value == p.sha256) {
      (void)platform::removeFile(p.temp);
    } else if (!existing.value.empty()) {
      return newError("an object with other content is in the way: " + p.target);
    } else if (error e = platform::renameSynced(p.temp, p.target)) {
      return e;
    }
    p.temp.clear();
  }
  return {};
}

// The catalog is not touched until every job has succeeded, so an error leaves it as it was.
// Without an encoder, or with both forms switched off, the result is empty and not an error.
result<newForms> addForms(updateManifest& catalog, const std::vector<std::string>& sources,
                          const std::vector<keptRelease>& kept, const std::string& objects,
                          const formSettings& settings) {
  newForms out;
  if (!encoderAvailable() || (!settings.compress && !settings.deltas)) return {std::move(out), {}};

  // Forms that kept catalogs already name, by content.
  std::map<std::string, objectForm> knownCompressed;
  std::map<std::pair<std::string, std::string>, deltaForm> knownDeltas;  // (base, file digest)
  for (const keptRelease& r : kept) {
    for (const updateFile& f : r.catalog.Files) {
      // emplace keeps the first form found for a content, so the order of `kept` decides between
      // releases.
      if (f.Compressed) knownCompressed.emplace(f.SHA256, *f.Compressed);
      for (const deltaForm& d : f.Deltas) knownDeltas.emplace(std::make_pair(d.Base, f.SHA256), d);
    }
  }

  // The bases of each entry: the kept releases' versions of its path, newest
  // first, when their objects are in the store.
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> bases(catalog.Files.size());
  if (settings.deltas) {
    for (std::size_t i = 0; i < catalog.Files.size(); ++i) {
      const updateFile& f = catalog.Files[i];
      if (f.Size == 0 || f.Size > deltaFileLimit || f.Policy == policyPreserveExisting) continue;
      const std::string key = toLowerUnicode(f.Path);
      for (const keptRelease& r : kept) {
        for (const updateFile& old : r.catalog.Files) {
          // The same content needs no delta, and an empty or over-long old version cannot serve as
          // a base.
          if (toLowerUnicode(old.Path) != key || old.SHA256 == f.SHA256 || old.Size == 0 || old.Size > deltaFileLimit) {
            continue;
          }
          const bool seen = std::any_of(bases[i].begin(), bases[i].end(), [&](const auto& b) { return b.first == old.SHA256; });
          // Releases that share one old version give a single base. Its object must be there
          // because runJob reads it.
          if (!seen && regular(joinPath(objects, old.SHA256))) bases[i].emplace_back(old.SHA256, old.Size);
        }
      }
    }
  }

  // One job per new object to make; forms already known are checked and taken.
  std::vector<job> jobs;
  std::map<std::string, std::size_t> compressJob;
  std::map<std::pair<std::string, std::string>, std::size_t> deltaJob;
  std::map<std::string, objectForm> reusedCompressed;
  std::map<std::pair<std::string, std::string>, deltaForm> reusedDeltas;
  for (std::size_t i = 0; i < catalog.Files.size(); ++i) {
    const updateFile& f = catalog.Files[i];
    // Forms belong to content, not to paths: two entries with the same digest share one job, which
    // reads the first entry's source.
    if (settings.compress && f.Size > 0 && !compressJob.contains(f.SHA256) && !reusedCompressed.contains(f.SHA256)) {
      auto known = knownCompressed.find(f.SHA256);
      if (known != knownCompressed.end() && present(objects, known->second.SHA256, known->second.Size)) {
        reusedCompressed.emplace(f.SHA256, known->second);
      } else {
        compressJob.emplace(f.SHA256, jobs.size());
        jobs.push_back({.delta = false, .sha256 = f.SHA256, .size = f.Size, .source = sources[i], .path = f.Path});
      }
    }
    for (const auto& [base, baseSize] : bases[i]) {
      const auto key = std::make_pair(base, f.SHA256);
      if (deltaJob.contains(key) || reusedDeltas.contains(key)) continue;
      auto known = knownDeltas.find(key);
      if (known != knownDeltas.end() && present(objects, known->second.SHA256, known->second.Size)) {
        reusedDeltas.emplace(key, known->second);
        continue;
      }
      // The size before push_back is the index the new job gets.
      deltaJob.emplace(key, jobs.size());
      jobs.push_back({.delta = true,
                      .sha256 = f.SHA256,
                      .size = f.Size,
                      .source = sources[i],
                      .path = f.Path,
                      .base = base,
                      .baseSize = baseSize});
    }
  }

  runJobs(jobs, objects, settings);
  // Every object made is owned from here on, so that a failure removes it.
  std::vector<std::size_t> pendingOf(jobs.size(), SIZE_MAX);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!jobs[k].made) continue;
    pendingOf[k] = out.objects.size();
    out.objects.push_back({jobs[k].object.temp, joinPath(objects, jobs[k].object.sha256), jobs[k].object.sha256});
  }
  // Returning here destroys `out`, which removes the objects that other jobs did make.
  for (const job& j : jobs) {
    if (j.err) return {{}, j.err};
  }

  // Jobs whose object at least one entry names; several entries may share one.
  std::set<std::size_t> used;
  for (std::size_t i = 0; i < catalog.Files.size(); ++i) {
    updateFile& f = catalog.Files[i];
    if (auto r = reusedCompressed.find(f.SHA256); r != reusedCompressed.end()) {
      f.Compressed = r->second;
    } else if (auto c = compressJob.find(f.SHA256); c != compressJob.end() && jobs[c->second].made) {
      const encodedObject& o = jobs[c->second].object;
      f.Compressed = objectForm{std::string(formatZstd), o.sha256, o.size};
      used.insert(c->second);
    }
    // A delta must beat what the player would fetch without it.
    const std::int64_t otherwise = f.Compressed ? std::min(f.Compressed->Size, f.Size) : f.Size;
    for (const auto& [base, baseSize] : bases[i]) {
      const auto key = std::make_pair(base, f.SHA256);
      deltaForm d;
      if (auto r = reusedDeltas.find(key); r != reusedDeltas.end()) {
        d = r->second;
      } else if (auto dj = deltaJob.find(key); dj != deltaJob.end() && jobs[dj->second].made) {
        d = deltaForm{base, jobs[dj->second].object.sha256, jobs[dj->second].object.size};
        // With a file of 1000 bytes and a compressed form of 400, a delta of 450 passed runJob but
        // is dropped here, while one of 300 is named.
        if (d.Size < otherwise) used.insert(dj->second);
      } else {
        continue;
      }
      if (d.Size < otherwise) f.Deltas.push_back(std::move(d));
    }
    if (f.Compressed) ++out.compressed;
    out.deltas += f.Deltas.size();
  }

  // Objects that no entry names go again.
  std::vector<newForms::pending> named;
  // The copy goes into `named` before `temp` is cleared, as it must carry the name of the file on.
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (pendingOf[k] == SIZE_MAX) continue;
    newForms::pending& p = out.objects[pendingOf[k]];
    if (used.contains(k)) {
      named.push_back(p);
    } else {
      (void)platform::removeFile(p.temp);
    }
    p.temp.clear();
  }
  out.objects = std::move(named);
  out.made = out.objects.size();
  return {std::move(out), {}};
}

fetchEstimate estimateFetch(const updateManifest& catalog, const updateManifest& previous) {
  std::map<std::string, const updateFile*> before;
  // Points into `previous`, which outlives the map.
  for (const updateFile& f : previous.Files) before.emplace(toLowerUnicode(f.Path), &f);
  fetchEstimate e;
  std::set<std::string> contents;
  std::set<std::string> fetched;
  for (const updateFile& f : catalog.Files) {
    auto b = before.find(toLowerUnicode(f.Path));
    const updateFile* old = b == before.end() ? nullptr : b->second;
    if (old != nullptr && old->SHA256 == f.SHA256) continue;
    // The player's own copy of a preserved file stays.
    if (old != nullptr && f.Policy == policyPreserveExisting) continue;
    ++e.changedFiles;
    // Content shared by several entries counts once: two changed files with the same 1000 bytes
    // add 2 to changedFiles but 1000 to wholeBytes.
    if (contents.insert(f.SHA256).second) e.wholeBytes += f.Size;
    std::string object = f.SHA256;
    std::int64_t size = f.Size;
    if (f.Compressed) {
      object = f.Compressed->SHA256;
      size = f.Compressed->Size;
    }
    // A delta from the player's version wins over the compressed form without comparing sizes,
    // since addForms names only deltas that are smaller.
    if (old != nullptr) {
      for (const deltaForm& d : f.Deltas) {
        if (d.Base == old->SHA256) {
          object = d.SHA256;
          size = d.Size;
          break;
        }
      }
    }
    if (fetched.insert(object).second) e.fetchedBytes += size;
  }
  return e;
}

}  // namespace kestrova::tool
