/*
 * Builds, stores and checks the list of file changes that brings a client folder to its catalog.
 * buildPlan hashes the folder through a hashPass and turns each difference into a fileChange;
 * encodePlan and decodePlan carry the envelope and the changes through the journal's JSON, leaving
 * Forms out. decodePlan checks only the document's shape. Whether its paths, digests and sizes
 * agree with the embedded catalog is settled by validatePlan, which decodes that catalog again
 * instead of relying on the journal.
 */
#include "update/plan.h"

#include <map>
#include <set>

#include "core/envelope.h"
#include "core/client_rules.h"
#include "core/folder.h"
#include "core/hash_pool.h"
#include "core/json_record.h"
#include "language/messages.h"
#include "links/settings.h"
#include "update/forms.h"

namespace kestrova {

namespace {

// Paths whose replacement content tells which catalog profile a journal was
// written under.
constexpr std::string_view localizationPath = "System-ru/Localization.ini";

void report(const progressCallback& progress, const updateProgress& p) {
  if (progress) progress(p);
}

error decodeChange(const json::value& v, fileChange& out) {
  json::objectReader r;
  r.text("path", out.Path).text("before", out.Before).text("after", out.After).integer("size", out.Size);
  return r.decode(v);
}

}  // namespace

std::string encodePlan(const installPlan& plan) {
  return json::objectWriter()
      .text("envelope", encodeBase64(plan.Envelope))
      .list("changes", plan.Changes,
            [](json::objectWriter& w, const fileChange& c) {
              w.text("path", c.Path).text("before", c.Before).text("after", c.After).integer("size", c.Size);
            })
      .str();
}

result<installPlan> decodePlan(std::string_view document) {
  installPlan plan;
  std::string envelopeText;
  bool envelopeSeen = false;
  json::objectReader r;
  r.custom("envelope",
           [&](const json::value& v) -> error {
             // A null counts as no envelope and also drops a value read before it.
             if (v.isNull()) {
               envelopeText.clear();
               envelopeSeen = false;
               return {};
             }
             if (v.type() != json::value::kind::string) return json::objectReader::typeError("string", v);
             envelopeText = v.stringValue();
             envelopeSeen = true;
             return {};
           })
      .list<fileChange>("changes", plan.Changes, decodeChange);
  if (error e = r.decodeDocument(document)) return {{}, e};
  // Without an envelope the plan is still returned, with Envelope empty; a present one must decode
  // as base64.
  if (envelopeSeen) {
    auto decoded = decodeBase64(envelopeText);
    if (decoded.err) return {{}, decoded.err};
    plan.Envelope = std::move(decoded.value);
  }
  return {std::move(plan), {}};
}

result<planScan> buildPlan(const context& ctx, const std::string& root, std::string_view envelope,
                           const progressCallback& progress, const updateManifest& manifest, const options& opts) {
  planScan scan;
  scan.plan.Envelope = std::string(envelope);
  // A reference into the result, so the snapshot returned is the one the callbacks saw.
  updateProgress& p = scan.progress;
  p.Phase = "scan";
  p.Total = static_cast<int>(manifest.Files.size());
  std::set<std::string> counted;

  // Catalog files, then obsolete ones, are hashed ahead, several at once;
  // what they hold is taken in that order below, so reports, changes and the
  // first failure are those of a file-by-file walk.
  const std::size_t files = manifest.Files.size();
  hashPass pass(ctx, root, files + manifest.Obsolete.size(), [&](const hashJob& job) -> result<fileSeen> {
    // Indexes past the catalog files mean obsolete ones: with 3 files and 2 obsolete entries,
    // index 4 is Obsolete[1].
    if (job.index >= files) {
      auto digest = job.sha256(full(root, manifest.Obsolete[job.index - files].Path));
      if (digest.err) return {{}, digest.err};
      return {{false, std::move(digest.value)}, {}};
    }
    const updateFile& f = manifest.Files[job.index];
    std::string target = full(root, f.Path);
    if (error e = safePath(target)) return {{}, e};
    // A preserved file that exists belongs to the player: not even read.
    if (f.Policy == policyPreserveExisting && regular(target)) return {{true, {}}, {}};
    auto digest = job.sha256(target);
    if (digest.err) return {{}, digest.err};
    return {{false, std::move(digest.value)}, {}};
  }, opts.hashPool);

  for (const updateFile& f : manifest.Files) {
    if (error e = ctx.err()) return {{}, e};
    p.Path = f.Path;
    report(progress, p);
    // One next() per file, in the order of the job indexes; a skipped call would pair later
    // digests with the wrong files.
    auto seen = pass.next();
    if (seen.err) return {{}, seen.err};
    if (!seen.value.kept && seen.value.digest != f.SHA256) {
      scan.plan.Changes.push_back({f.Path, seen.value.digest, f.SHA256, f.Size});
      noteForms(scan.plan, f);
      // Pending counts files, Bytes counts distinct content: two changed files sharing one
      // 100-byte content add 2 and 100.
      ++p.Pending;
      // Identical content is fetched once.
      if (counted.insert(f.SHA256).second) p.Bytes += f.Size;
    }
    // Preserved and unchanged files count as well, so a full walk adds Total to Checked. Obsolete
    // files are in neither number.
    ++p.Checked;
  }

  for (const updateFile& f : manifest.Obsolete) {
    auto seen = pass.next();
    if (seen.err) return {{}, seen.err};
    const std::string& digest = seen.value.digest;
    // An empty digest means there is nothing left to remove.
    if (digest.empty()) continue;
    // Only content the catalog names may be removed; any other digest fails the whole plan before
    // anything is changed.
    if (digest != f.SHA256) {
      return {{}, localizedError("неизвестная версия прежнего файла %s; сохраните его вне клиента перед повтором",
                                 f.Path)};
    }
    // Empty After and zero size mark a removal, the form validatePlan demands. Removals follow all
    // catalog files, and apply keeps this order.
    scan.plan.Changes.push_back({f.Path, digest, "", 0});
  }

  report(progress, p);
  return {std::move(scan), {}};
}

result<updateManifest> validatePlan(std::string_view envelope, const std::vector<fileChange>& changes,
                                    bool recovery, const options& opts) {
  bool compatibility = compatibilityProfile(opts);
  if (recovery) {
    // A journal validates under the profile it was written with, whatever
    // the system language is now.
    for (const fileChange& c : changes) {
      // Without a change to this path the profile from the options stands. An empty After, as in a
      // removal, selects the ordinary profile.
      if (c.Path == localizationPath) {
        compatibility = c.After.size() == 64 && c.After == settings::compatFileSha256;
      }
    }
  }

  auto decoded = decodeForProfile(envelope, compatibility, opts.verificationKey);
  if (decoded.err) return {{}, decoded.err};
  const updateManifest& manifest = decoded.value;

  if (changes.empty() || changes.size() > maxPlanChanges) {
    return {{}, localizedError("неверный журнал обновления")};
  }

  // The pointers lead into decoded.value, which is therefore moved out only at the final return.
  std::map<std::string, const updateFile*, std::less<>> files;
  for (const updateFile& f : manifest.Files) files.emplace(f.Path, &f);
  std::map<std::string, std::string, std::less<>> obsolete;
  for (const updateFile& f : manifest.Obsolete) obsolete.emplace(f.Path, f.SHA256);

  std::set<std::string, std::less<>> seen;
  for (const fileChange& c : changes) {
    // Inserting into seen makes a second change to the same path fail. Before may be empty, for a
    // file to be created.
    if (!validManagedPath(c.Path) || !seen.insert(c.Path).second || (!c.Before.empty() && !validHash(c.Before))) {
      return {{}, localizedError("неверная запись журнала восстановления")};
    }
    if (auto it = files.find(c.Path); it != files.end()) {
      const updateFile& f = *it->second;
      // For a catalog digest A of size 10, a change from B to A with size 10 passes; A to A is
      // refused because it changes nothing.
      if (c.After != f.SHA256 || c.Size != f.Size || c.Before == c.After) {
        return {{}, localizedError("журнал не соответствует подписанному каталогу")};
      }
      continue;
    }
    auto it = obsolete.find(c.Path);
    // A path in neither list is refused here too, so a journal cannot name a file its catalog does
    // not.
    if (it == obsolete.end() || it->second != c.Before || !c.After.empty() || c.Size != 0) {
      return {{}, localizedError("неверная запись удаления")};
    }
  }
  return {std::move(decoded.value), {}};
}

}  // namespace kestrova
