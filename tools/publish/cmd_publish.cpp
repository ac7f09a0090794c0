// kestrova publish: turns a patch folder laid out like a client root into a
// signed catalog and its content-addressed object store.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "core/catalog.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "text/hex.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "text/unicode.h"
#include "keyfile.h"
#include "report.h"
#include "served.h"
#include "language/messages.h"
#include "console.h"
#include "forms.h"
#include "history.h"
#include "language/format.h"
#include "publish_forms.h"

namespace kestrova::tool {
namespace {

struct publishOptions {
  std::string keyFile;
  passphraseSource passphrase;
  std::string release;
  std::vector<updateFile> obsolete;
  std::string patchDir;
  std::string outDir;
  std::size_t history = defaultHistory;
  formSettings forms;
};

struct patchFile {
  std::string path;  // managed path, "Folder/name"
  // Where the file lies on this machine, with the platform's separators, unlike `path`, which goes
  // into the catalog.
  std::string source;
  // Taken when the folder is walked, and written to the catalog from there.
  std::int64_t size = 0;
  // Empty until publish() has hashed the file; catalogJSON and storeObject both need it.
  std::string digest;
};

// One thing that keeps the patch from being published, and what it is about.
struct patchProblem {
  std::string message;
  std::string path;
};

// Walks the patch folder: only the managed folders at its top, only regular
// files directly inside them, nothing personal. Every entry against the
// rules is a problem, and the walk goes on, so that one run names them all;
// an error is a folder that cannot be read at all.
error collectFiles(const std::string& patchDir, std::vector<patchFile>& out, std::vector<patchProblem>& problems) {
  auto top = platform::listDir(patchDir);
  if (top.err) return top.err;
  std::sort(top.value.begin(), top.value.end());
  for (const std::string& name : top.value) {
    if (std::find(managedFolders.begin(), managedFolders.end(), name) == managedFolders.end()) {
      problems.push_back(
          {"not a managed folder (only System-ru, System-eu, SysTextures and Sounds can be published): " + name, name});
    }
  }
  // The files are listed folder by folder, in the order of managedFolders.
  for (const char* folder : managedFolders) {
    const std::string dir = joinPath(patchDir, folder);
    auto st = platform::lstatEntry(dir);
    if (st.err) {
      if (platform::isNotFound(st.err)) continue;
      return st.err;
    }
    if (st.value.kind != platform::entryKind::directory || st.value.reparsePoint) {
      problems.push_back({std::string("not a plain folder: ") + folder, folder});
      continue;
    }
    auto names = platform::listDir(dir);
    if (names.err) return names.err;
    std::sort(names.value.begin(), names.value.end());
    for (const std::string& name : names.value) {
      const std::string managed = std::string(folder) + "/" + name;
      const std::string source = joinPath(dir, name);
      auto entry = platform::lstatEntry(source);
      if (entry.err) return entry.err;
      if (entry.value.kind != platform::entryKind::regular || entry.value.reparsePoint) {
        problems.push_back({"only regular files directly inside the managed folders can be published: " + managed, managed});
      } else if (personalPath(managed)) {
        problems.push_back({"personal settings files are never published: " + managed, managed});
      } else if (!validManagedPath(managed)) {
        problems.push_back({"not a valid managed path: " + managed, managed});
      } else {
        out.push_back({managed, source, entry.value.size, {}});
      }
    }
  }
  return {};
}

// The problem with publishing over the catalog the tree holds now, when
// that catalog does not verify with the key given: every launcher that
// carries the key it was signed with would refuse the new one. Empty when
// the catalog verifies, or there is none.
std::string keyProblem(const std::string& catalogPath, const std::string& keyText, const std::string& language) {
  result<platform::entryInfo> there = platform::lstatEntry(catalogPath);
  if (there.err && platform::isNotFound(there.err)) return {};
  result<std::string> current = readFileUpTo(catalogPath, envelopeLimit);
  error refused = current.err;
  if (!refused) refused = verifyEnvelope(current.value, keyText).err;
  if (!refused) return {};
  return catalogPath + " (the catalog launchers get now) does not verify with key " + keyText + " (" +
         errorText(language, refused) +
         "): launchers that carry the key it was signed with would refuse the new catalog. Sign with that key, or "
         "give --new-key when the launchers players run carry this one";
}

// Hashes one file, showing progress on a terminal.
result<std::string> hashFile(const patchFile& f, progressLine& line, std::size_t index, std::size_t count) {
  if (error e = safePath(f.source)) return {{}, e};
  auto opened = platform::openRead(f.source);
  if (opened.err) return {{}, opened.err};
  platform::fileReader whole(opened.value);
  std::int64_t done = 0;
  // The callback gets the bytes of one step, so they are added up in `done` to show the progress
  // of the whole file.
  progressReader source(context::background(), whole, [&](std::int64_t n) {
    done += n;
    line.show("hashing", formatf("%d/%d %s %s of %s", static_cast<long long>(index + 1),
                                 static_cast<long long>(count), f.path, byteText(done), byteText(f.size)));
  });
  result<std::string> digest = sha256Of(context::background(), source);
  if (digest.err) return digest;
  // A failed close counts as a failed hash, although the digest has been computed by then.
  if (error e = opened.value.close()) return {{}, e};
  return digest;
}

// The catalog record of the patch, checked and encoded by the launcher's own
// codec.
updateManifest catalogOf(const publishOptions& o, const std::vector<patchFile>& files) {
  updateManifest m;
  m.Version = catalogVersion;
  m.Family = std::string(catalogFamily);
  m.Release = o.release;
  m.MinUpdater = catalogMinUpdater;
  for (const patchFile& f : files) {
    updateFile entry;
    entry.Path = f.path;
    entry.SHA256 = f.digest;
    entry.Size = f.size;
    entry.Policy = std::string(preservedPath(f.path) ? policyPreserveExisting : policyRequired);
    m.Files.push_back(std::move(entry));
  }
  m.Obsolete = o.obsolete;
  return m;
}

// Stores one object under its digest; an object already present is kept
// when its content is right.
error storeObject(const std::string& objects, const patchFile& f) {
  const std::string target = joinPath(objects, f.digest);
  auto existing = sha256FileContext(context::background(), target);
  if (existing.err) return existing.err;
  // There are three outcomes. The right digest means the object is there and is reused, another
  // digest is refused instead of overwritten, and an empty result means that nothing is stored
  // yet.
  if (existing.value == f.digest) return {};
  if (!existing.value.empty()) return newError("an object with other content is in the way: " + target);

  // The file is opened a second time, well after hashFile read it, so its path is checked again.
  if (error e = safePath(f.source)) return e;
  auto opened = platform::openRead(f.source);
  if (opened.err) return opened.err;
  platform::fileReader source(opened.value);
  // The expected digest goes along with the content, since the object's name promises exactly that
  // content.
  error written = publishFile(target, source, f.digest);
  (void)opened.value.close();
  return written;
}

// The required files the patch lacks, as clients spell them.
std::vector<std::string> missingRequired(const std::vector<patchFile>& files) {
  std::vector<std::string> missing;
  for (const std::string& path : requiredCatalogPaths()) {
    // Case is ignored, so "System-ru/l2.EXE" satisfies "System-ru/L2.exe". Each missing path is
    // collected, so the operator can mend the patch in one go.
    const bool present = std::any_of(files.begin(), files.end(),
                                     [&](const patchFile& f) { return equalFold(f.path, path); });
    if (!present) missing.push_back(path);
  }
  return missing;
}

// A count option's value: digits only, at most `most`.
bool countValue(const std::string& text, std::size_t most, std::size_t& out) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return out <= most;
}

std::string takeFormOptions(const parsedArgs& args, publishOptions& o) {
  o.forms.compress = !args.has("--no-compress");
  o.forms.deltas = !args.has("--no-deltas");
  if (args.has("--history") && !countValue(args.value("--history"), 100, o.history)) {
    return "--history takes a number of releases from 0 to 100, not \"" + args.value("--history") + "\"";
  }
  std::size_t jobs = std::max(1u, platform::processorCount());
  if (args.has("--jobs") && (!countValue(args.value("--jobs"), 1024, jobs) || jobs == 0)) {
    return "--jobs takes a number of threads from 1 to 1024, not \"" + args.value("--jobs") + "\"";
  }
  o.forms.jobs = static_cast<unsigned>(jobs);
  return {};
}

// The options as publishOptions; a problem text for a usage error.
std::string takeOptions(const parsedArgs& args, publishOptions& o) {
  o.keyFile = args.value("--key");
  o.passphrase.file = args.value("--passphrase-file");
  o.release = args.value("--release");
  o.patchDir = args.operands()[0];
  o.outDir = args.operands()[1];
  if (o.release.size() > releaseLimit) {
    return formatf("--release has %d bytes; launchers take a label of 1 to %d bytes",
                   static_cast<long long>(o.release.size()), static_cast<long long>(releaseLimit));
  }
  const std::vector<std::string> allowed = obsoleteCatalogKeys();
  for (const std::string& given : args.values("--obsolete")) {
    const auto eq = given.rfind('=');
    if (eq == std::string::npos) return "--obsolete takes PATH=SHA256, not \"" + given + "\"";
    updateFile f;
    f.Path = given.substr(0, eq);
    f.SHA256 = given.substr(eq + 1);
    if (std::find(allowed.begin(), allowed.end(), toLowerUnicode(f.Path)) == allowed.end()) {
      std::string names;
      for (const std::string& a : allowed) names += (names.empty() ? "" : ", ") + a;
      return "--obsolete " + f.Path + ": launchers remove only " + names + " (in any case)";
    }
    if (!validHash(f.SHA256)) return "--obsolete " + f.Path + ": the SHA-256 must be 64 lower-case hexadecimal digits";
    o.obsolete.push_back(std::move(f));
  }
  if (std::string problem = takeFormOptions(args, o); !problem.empty()) return problem;
  return {};
}

int publish(const parsedArgs& args) {
  publishOptions o;
  if (std::string problem = takeOptions(args, o); !problem.empty()) return usageError(args.command(), problem);

  auto seed = readPrivateKey(o.keyFile, o.passphrase);
  if (seed.err) return failKey(args, "cannot read the signing key", seed.err);
  auto publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(args, "cannot use the signing key", publicKey.err);

  // Every problem of the patch and the tree at once; nothing is hashed or
  // written while there is one.
  std::vector<patchFile> files;
  std::vector<patchProblem> problems;
  if (error e = collectFiles(o.patchDir, files, problems)) return fail(args, "cannot read " + o.patchDir, e);
  if (std::vector<std::string> missing = missingRequired(files); !missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += "\n  " + m;
    problems.push_back(
        {o.patchDir + " lacks files that every catalog must list (names match in any case):" + names, o.patchDir});
  }
  const std::string keyText = encodeHex(publicKey.value);
  const std::string folder = joinPath(o.outDir, "downloads", "duskmoore-update");
  const std::string catalogPath = joinPath(folder, "client-manifest.json");
  const std::string otherKey = keyProblem(catalogPath, keyText, args.language());
  if (!otherKey.empty() && !args.has("--new-key")) problems.push_back({otherKey, catalogPath});
  for (const patchProblem& p : problems) failAt(args, p.message, p.path);
  if (problems.size() > 1 && !runReport::current().active()) {
    fail(args, formatf("%s: %d problems; nothing was published", o.patchDir, static_cast<long long>(problems.size())));
  }
  if (!problems.empty()) return exitFailure;
  if (!otherKey.empty()) {
    warn(args, "replacing a catalog signed with another key (--new-key): launchers that carry only that key refuse "
               "the new catalog");
  }
  {
    progressLine line(stderr);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto digest = hashFile(files[i], line, i, files.size());
      if (digest.err) return fail(args, "cannot hash " + files[i].source, digest.err);
      files[i].digest = digest.value;
    }
    line.finish();
  }

  const std::string objects = joinPath(folder, "objects");
  if (error e = platform::makeDirAllSynced(objects, 0755)) return fail(args, "cannot create " + objects, e);
  // The optional forms, from the releases published here before.
  updateManifest catalog = catalogOf(o, files);
  std::vector<std::string> notes;
  auto kept = keptReleases(o.outDir, o.history, keyText, args.language(), notes);
  if (kept.err) return fail(args, "cannot read the earlier releases of " + o.outDir, kept.err);
  if (!encoderAvailable() && (o.forms.compress || o.forms.deltas)) {
    notes.emplace_back("this build has no zstd encoder: whole objects only");
  }
  for (const std::string& n : notes) {
    if (runReport::current().active()) {
      runReport::current().warning(n);
    } else {
      printLine(stderr, "kestrova publish: " + n);
    }
  }
  newForms forms;
  {
    progressLine line(stderr);
    o.forms.progress = [&](std::size_t done, std::size_t all, const std::string& path) {
      line.show("encoding", formatf("%d/%d %s", static_cast<long long>(done), static_cast<long long>(all), path));
    };
    std::vector<std::string> sources;
    sources.reserve(files.size());
    for (const patchFile& f : files) sources.push_back(f.source);
    auto made = addForms(catalog, sources, kept.value, objects, o.forms);
    if (made.err) return fail(args, "cannot make the compressed objects and deltas", made.err);
    forms = std::move(made.value);
    line.finish();
  }

  // The same checks the launcher applies: an invalid catalog is never
  // published, nor one whose forms a launcher would not read as written.
  const std::string payload = encodeCatalogJSON(catalog);
  auto signedCatalog = signEnvelope(payload, seed.value);
  if (signedCatalog.err) return fail(args, "cannot sign the catalog", signedCatalog.err);
  for (bool compatibility : {false, true}) {
    auto checked = decodeForProfile(signedCatalog.value, compatibility, keyText);
    if (checked.err) return fail(args, "the catalog is not valid", checked.err);
    if (!compatibility && encodeCatalogJSON(checked.value) != payload) {
      return fail(args, "the catalog does not read back as written");
    }
  }

  // Objects first: a published catalog never names a missing object.
  for (const patchFile& f : files) {
    if (error e = storeObject(objects, f)) return fail(args, "cannot store the object of " + f.path, e);
  }
  if (error e = forms.putInPlace()) return fail(args, "cannot store the compressed objects and deltas", e);
  {
    stringReader signedBytes(signedCatalog.value);
    if (error e = publishFile(catalogPath, signedBytes, "")) {
      return fail(args, "cannot write the catalog", e);
    }
  }
  if (error e = keepRelease(o.outDir, signedCatalog.value, o.history)) {
    return fail(args, "the catalog is published, but cannot be kept for later deltas", e);
  }

  std::int64_t total = 0;
  for (const patchFile& f : files) total += f.size;
  // What a player on the previous release fetches, against the whole
  // changed files.
  const keptRelease* previous = kept.value.empty() ? nullptr : &kept.value.front();
  const fetchEstimate fetched = previous ? estimateFetch(catalog, previous->catalog) : fetchEstimate{};
  if (runReport::current().active()) {
    runReport::current()
        .text("release", o.release)
        .integer("files", static_cast<std::int64_t>(files.size()))
        .integer("bytes", total)
        .integer("obsolete", static_cast<std::int64_t>(o.obsolete.size()))
        .integer("compressed", static_cast<std::int64_t>(forms.compressed))
        .integer("deltas", static_cast<std::int64_t>(forms.deltas))
        .text("key", keyText)
        .text("catalog", catalogPath);
    if (previous) {
      runReport::current()
          .text("previous_release", previous->catalog.Release)
          .integer("changed_files", static_cast<std::int64_t>(fetched.changedFiles))
          .integer("changed_bytes", fetched.wholeBytes)
          .integer("fetched_bytes", fetched.fetchedBytes);
    }
    return exitOk;
  }
  std::string fetch = "; no earlier release here";
  if (previous) {
    const double percent = fetched.wholeBytes > 0 ? 100.0 * static_cast<double>(fetched.fetchedBytes) /
                                                        static_cast<double>(fetched.wholeBytes)
                                                  : 0.0;
    fetch = formatf("; a player on %s fetches %s for %d changed files of %s (%.1f %%)", previous->catalog.Release,
                    byteText(fetched.fetchedBytes), static_cast<long long>(fetched.changedFiles),
                    byteText(fetched.wholeBytes), percent);
  }
  std::printf("published %s: %zu files, %s, %zu obsolete, %zu compressed, %zu deltas, key %s%s\n", o.release.c_str(),
              files.size(), byteText(total).c_str(), o.obsolete.size(), forms.compressed, forms.deltas,
              keyText.c_str(), fetch.c_str());
  return exitOk;
}

}  // namespace

commandSpec publishCommand() {
  return {.name = "publish",
          .summary = "turn a patch folder into a signed catalog and its content store",
          .synopsis = {"--key FILE [--passphrase-file FILE] --release TEXT [--obsolete PATH=SHA256 ...] "
                       "[--history N] [--no-compress] [--no-deltas] [--jobs N] [--new-key] [--json] PATCH_DIR SITE_DIR"},
          .description =
              "PATCH_DIR is laid out like a client root with only System-ru, System-eu, SysTextures and Sounds, "
              "and plain files directly inside them; it must hold every file a catalog lists always (System-ru and "
              "System-eu each with L2.exe, Engine.dll, Interface.u, Interface.xdat, L2.ini and Plugins.ini). Every "
              "file is hashed, the catalog is checked with the launcher's own rules, the content objects are "
              "written to SITE_DIR/downloads/duskmoore-update/objects/SHA256 (kept when present) and last the "
              "signed catalog client-manifest.json, each under a temporary name renamed into place.\n\n"
              "Every file also gets a compressed object (zstd, 1 MiB window) when that is at least 5 % smaller, "
              "and a delta from each earlier release's version of the same path (zstd with that version as "
              "reference, for files and versions up to 64 MiB) when the delta is smaller still. Launchers that know "
              "these forms fetch the smallest that fits the player's file; older ones fetch the whole objects, which "
              "stay. The earlier releases are the catalog served from SITE_DIR and those kept in SITE_DIR/history, "
              "where each publication keeps its catalog. Every new object is decoded back and compared before the "
              "catalog names it. The last line says what a player on the previous release fetches.",
          .options = {keyOption, passphraseFileOption,
                      {.name = "--release",
                       .valueName = "TEXT",
                       .help = "the release label, 1 to 80 bytes, carried in the catalog",
                       .required = true},
                      {.name = "--obsolete",
                       .valueName = "PATH=SHA256",
                       .help = "a file launchers remove while it still holds that content; only "
                               "System-ru/interface.guard, System-eu/interface.guard, System-ru/l2eguard.dll and "
                               "System-eu/l2eguard.dll",
                       .repeatable = true},
                      {.name = "--history",
                       .valueName = "N",
                       .help = "make deltas from the last N releases published into SITE_DIR, and keep that many "
                               "catalogs in SITE_DIR/history (default 3; 0 keeps none)"},
                      {.name = "--no-compress", .help = "make no compressed objects"},
                      {.name = "--no-deltas", .help = "make no deltas"},
                      {.name = "--jobs",
                       .valueName = "N",
                       .help = "encode on N threads (default: one per processor)"},
                      {.name = "--new-key",
                       .help = "publish even when the tree's current catalog does not verify with this key: only "
                               "once the launchers players run carry the new key (said on standard error)"},
                      jsonOption},
          .minOperands = 2,
          .maxOperands = 2,
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = publish};
}

}  // namespace kestrova::tool
