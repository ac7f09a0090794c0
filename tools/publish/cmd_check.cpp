// kestrova check: a signed document, or a whole published tree, as every
// launcher will judge it.
//
// A single file is judged by the name launchers fetch it under
// (client-manifest.json: the catalog; launcher-manifest.json: the launcher
// release record) or by --kind. A folder is a published tree: its catalog,
// every object the catalog names, and the launcher record with its build
// when there is one; every problem is reported, not only the first.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "console.h"
#include "core/catalog.h"
#include "core/json_record.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "core/verify.h"
#include "forms.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "platform/platform.h"
#include "keyfile.h"
#include "report.h"
#include "language/format.h"
#include "language/messages.h"
#include "launcher/handover.h"
#include "launcher/release.h"

namespace kestrova::tool {
namespace {

// These names serve twice: to find the documents inside a tree and to tell what a single file is.
constexpr const char* catalogName = "client-manifest.json";
constexpr const char* launcherName = "launcher-manifest.json";

bool compatibilityFor(const parsedArgs& args) {
  // An explicit --profile wins, and any value other than "compat" counts as standard. Without it,
  // compatibilityProfile decides from default options.
  if (args.has("--profile")) return args.value("--profile") == "compat";
  return compatibilityProfile(options{});
}

// What launchers make of a document file; a file that cannot be read is
// reported with its path, a refusal in the launcher's words alone.
struct judged {
  // Three outcomes matter: false with an error means the file could not be read, true with an
  // error means its content was refused, and true without one means it was accepted.
  bool read = false;
  error err;
};

// A signed catalog file exactly as fetchManifest takes it.
judged readCatalog(const std::string& path, const std::string& key, bool compat, updateManifest& out) {
  // One byte past the limit is enough for the size check to refuse it.
  result<std::string> envelope = readFileUpTo(path, envelopeLimit);
  // `out` is not touched when the file cannot be read.
  if (envelope.err) return {false, envelope.err};
  result<updateManifest> catalog = decodeForProfile(envelope.value, compat, key);
  // The value is moved out even when decoding failed, so callers must look at err before using
  // `out`.
  out = std::move(catalog.value);
  return {true, catalog.err};
}

judged readLauncherRecord(const std::string& path, const std::string& key, launcherRelease& out) {
  result<std::string> bytes = readFileUpTo(path, launcherRecordLimit);
  if (bytes.err) return {false, bytes.err};
  result<launcherRelease> record = checkLauncher(bytes.value, key);
  // Copied whether or not the record was accepted; callers use it only once err is empty.
  out = record.value;
  return {true, record.err};
}

std::string catalogSummary(const updateManifest& catalog, bool compat) {
  long long total = 0;
  // Sums over listings, so two paths with the same 10-byte content add 20 here although the store
  // holds one object.
  for (const updateFile& f : catalog.Files) total += f.Size;
  return formatf("catalog release=%q files=%d bytes=%d profile=%s", catalog.Release,
                 static_cast<long long>(catalog.Files.size()), total, compat ? "compat" : "standard");
}

std::string launcherSummary(const launcherRelease& r) {
  return formatf("launcher version=%s sha256=%s size=%d", r.Version, r.SHA256, static_cast<long long>(r.Size));
}

// The same summaries as members of the JSON report.
json::objectWriter catalogRecord(const updateManifest& catalog, bool compat) {
  std::int64_t total = 0;
  for (const updateFile& f : catalog.Files) total += f.Size;
  json::objectWriter w;
  w.text("release", catalog.Release)
      .integer("files", static_cast<std::int64_t>(catalog.Files.size()))
      .integer("bytes", total)
      .text("profile", compat ? "compat" : "standard");
  // Returned as a writer and not as finished text, so that checkTree can append its object and
  // form counts.
  return w;
}

json::objectWriter launcherRecord(const launcherRelease& r) {
  json::objectWriter w;
  w.text("version", r.Version).text("sha256", r.SHA256).integer("size", r.Size);
  return w;
}

// Whether the file at `path` has exactly `size` bytes and the digest
// `sha256`; otherwise what is wrong with it.
std::string contentProblem(const std::string& path, std::int64_t size, const std::string& sha256,
                           const std::string& language) {
  // lstatEntry looks at the entry itself, so a link in place of an object is refused below even if
  // its target has the right bytes.
  result<platform::entryInfo> info = platform::lstatEntry(path);
  if (info.err) {
    if (platform::isNotFound(info.err)) return "missing";
    return errorText(language, info.err);
  }
  if (info.value.kind != platform::entryKind::regular || info.value.reparsePoint) return "not a regular file";
  // The size is compared before hashing: it is cheap, and a truncated object gets a clearer
  // message than a wrong digest.
  if (info.value.size != size) {
    return formatf("has %d bytes, the record says %d", static_cast<long long>(info.value.size),
                   static_cast<long long>(size));
  }
  result<std::string> digest = sha256FileContext(context::background(), path);
  if (digest.err) return errorText(language, digest.err);
  if (digest.value != sha256) return "its SHA-256 is " + digest.value + ", not the one named";
  return {};
}

// The update folder of a tree given as the site folder or as that folder.
std::string updateFolderOf(const std::string& tree) {
  // Either document is enough, so a folder holding just a launcher record is recognised. With
  // neither present the tree is taken as a site folder, and a wrong guess shows up as a catalog
  // that cannot be read at the joined path.
  if (regular(joinPath(tree, catalogName)) || regular(joinPath(tree, launcherName))) return tree;
  return joinPath(tree, "downloads", "duskmoore-update");
}

// Judges the catalog with its objects and then the launcher record with its build, gathering
// problems from both before printing. The exit code is a failure if anything was gathered.
int checkTree(const parsedArgs& args, const std::string& tree, const std::string& key) {
  const std::string& lang = args.language();
  const std::string folder = updateFolderOf(tree);
  // Launcher builds lie beside the update folder, not in it: for SITE/downloads/duskmoore-update
  // the build is sought in SITE/downloads.
  const std::string downloads = parentDir(folder);
  const bool compat = compatibilityFor(args);
  // The path travels apart from the message so that failAt can pass it on; it stays empty where
  // the message alone names the object.
  struct treeProblem {
    std::string message;
    std::string path;
  };
  std::vector<treeProblem> problems;
  std::vector<std::string> found;

  const std::string catalogPath = joinPath(folder, catalogName);
  updateManifest catalog;
  runReport& report = runReport::current();
  report.text("kind", "tree");
  // A refused catalog skips its objects, since its entries cannot be relied on, but the launcher
  // record below is still judged.
  if (judged j = readCatalog(catalogPath, key, compat, catalog); j.err) {
    problems.push_back({catalogPath + ": " + errorText(lang, j.err), catalogPath});
  } else {
    std::set<std::string> seen;
    progressLine line(stderr);
    std::size_t index = 0;
    for (const updateFile& f : catalog.Files) {
      // Raised before the duplicate test, so the progress shows the position in the catalog: with
      // files 1 and 2 sharing content, the next line shown is 3, not 2.
      ++index;
      // Objects are stored by digest, so files with the same content share one object, which is
      // hashed and reported once.
      if (!seen.insert(f.SHA256).second) continue;
      line.show("objects", formatf("%d/%d %s", static_cast<long long>(index),
                                   static_cast<long long>(catalog.Files.size()), f.Path));
      const std::string object = joinPath(folder, "objects", f.SHA256);
      const std::string problem = contentProblem(object, f.Size, f.SHA256, lang);
      if (!problem.empty()) {
        problems.push_back({"object of " + f.Path + " (objects/" + f.SHA256 + "): " + problem, object});
      }
    }
    // Compressed objects and deltas, decoded as launchers decode them.
    formsChecked forms = checkForms(
        catalog, folder,
        [&](const std::string& path, std::int64_t size, const std::string& sha256) {
          return contentProblem(path, size, sha256, lang);
        },
        [&](const std::string& path) { line.show("forms", path); });
    // The progress line is closed before any problem goes to standard error, where both would
    // otherwise run together.
    line.finish();
    for (const std::string& p : forms.problems) problems.push_back({p, ""});
    // Trees without forms keep the summary they always had.
    std::string formSummary;
    // Added only when the catalog names at least one form, for example " compressed=3 deltas=0".
    if (forms.compressed + forms.deltas > 0) {
      formSummary = formatf(" compressed=%d deltas=%d", static_cast<long long>(forms.compressed),
                            static_cast<long long>(forms.deltas));
    }
    if (forms.withoutBase > 0) {
      formSummary += formatf(" (%d without their base here)", static_cast<long long>(forms.withoutBase));
    }
    // seen.size() counts distinct objects, so it can be lower than the number of files in the same
    // line. The summary is stored even if problems were found, but printed only when there are
    // none.
    found.push_back(catalogSummary(catalog, compat) + formatf(" objects=%d", static_cast<long long>(seen.size())) +
                    formSummary);
    report.record("catalog", catalogRecord(catalog, compat)
                                 .integer("objects", static_cast<std::int64_t>(seen.size()))
                                 .integer("compressed", static_cast<std::int64_t>(forms.compressed))
                                 .integer("deltas", static_cast<std::int64_t>(forms.deltas)));
  }

  const std::string launcherPath = joinPath(folder, launcherName);
  // Looking at the entry itself means a link with a missing target counts as present and is
  // reported when reading fails, instead of passing for a tree without a launcher.
  result<platform::entryInfo> hasLauncher = platform::lstatEntry(launcherPath);
  if (!hasLauncher.err) {
    launcherRelease record;
    if (judged j = readLauncherRecord(launcherPath, key, record); j.err) {
      problems.push_back({launcherPath + ": " + errorText(lang, j.err), launcherPath});
    } else {
      // The build's file name is derived from the version in the record, so it is looked up only
      // after the record has been accepted.
      const std::string build = joinPath(downloads, launcherDownloadName(record.Version));
      const std::string problem = contentProblem(build, record.Size, record.SHA256, lang);
      if (!problem.empty()) problems.push_back({"launcher build " + build + ": " + problem, build});
      found.push_back(launcherSummary(record));
      report.record("launcher", launcherRecord(record));
    }
  } else if (!platform::isNotFound(hasLauncher.err)) {
    // Absence is allowed, but an entry that cannot be examined is a problem, because nothing can
    // then be said about the launcher.
    problems.push_back({launcherPath + ": " + errorText(lang, hasLauncher.err), launcherPath});
  }

  for (const treeProblem& p : problems) failAt(args, p.message, p.path);
  if (!problems.empty()) {
    // The closing count is for people reading the terminal; with a JSON report active the single
    // problems have already been passed on.
    if (!report.active()) {
      fail(args, formatf("%s: %d problem(s); launchers would refuse this tree", tree,
                         static_cast<long long>(problems.size())));
    }
    return exitFailure;
  }
  // With a report active its records take the place of the summary line.
  if (report.active()) return exitOk;
  std::string summary = "ok tree";
  // A tree with both parts gives "ok tree; catalog ...; launcher ...", in the order they were
  // judged.
  for (const std::string& f : found) summary += "; " + f;
  printLine(stdout, summary);
  return exitOk;
}

// Dispatches on the operand: an address is refused, a folder goes to checkTree, and anything else
// is judged as one document of a given or derived kind.
int check(const parsedArgs& args) {
  const std::string& target = args.operands()[0];
  std::string problem;
  // The key is settled first, so a bad --pub is reported before the target is touched.
  const std::string key = publicKeyArg(args, problem);
  if (!problem.empty()) return usageError(args.command(), problem);

  // What launchers fetch is judged from a copy on this machine.
  for (const char* scheme : {"https://", "http://"}) {
    if (target.size() > std::strlen(scheme) && equalFold(target.substr(0, std::strlen(scheme)), scheme)) {
      return usageError(args.command(), target + " is an address: check reads a file or a published tree on this "
                                                 "machine; fetch the file first (curl -fO " + target + ")");
    }
  }
  result<platform::entryInfo> info = platform::statEntry(target);
  if (info.err && platform::isNotFound(info.err)) return fail(args, target + ": no such file or folder");
  // Errors other than not found fall through to the read below, which reports them with the path.
  if (!info.err && info.value.kind == platform::entryKind::directory) {
    if (args.has("--kind")) return usageError(args.command(), "--kind is for a single file, not a tree");
    return checkTree(args, target, key);
  }

  std::string kind = args.value("--kind");
  // The name is consulted only without --kind and must match exactly, letter case included; a
  // renamed copy needs the option.
  if (kind.empty()) {
    const std::string name = baseName(target);
    if (name == catalogName) kind = "catalog";
    if (name == launcherName) kind = "launcher";
  }
  if (kind.empty()) {
    return usageError(args.command(), "cannot tell what " + target + " is from its name (launchers fetch " +
                                          catalogName + " and " + launcherName +
                                          "): give --kind catalog or --kind launcher");
  }
  runReport& report = runReport::current();
  report.text("kind", kind);
  // An unreadable file gets its path in front of the text, while a refusal keeps the launcher's
  // wording unchanged. The target goes to failAt in both cases.
  auto refused = [&](const judged& j) {
    const std::string text = errorText(args.language(), j.err);
    return failAt(args, j.read ? text : target + ": " + text, target);
  };
  if (kind == "launcher") {
    launcherRelease record;
    if (judged j = readLauncherRecord(target, key, record); j.err) return refused(j);
    report.record("launcher", launcherRecord(record));
    if (!report.active()) printLine(stdout, "ok " + launcherSummary(record));
    return exitOk;
  }
  // The profile matters for catalogs alone, so it is worked out after the launcher branch has
  // returned.
  const bool compat = compatibilityFor(args);
  updateManifest catalog;
  if (judged j = readCatalog(target, key, compat, catalog); j.err) return refused(j);
  report.record("catalog", catalogRecord(catalog, compat));
  if (!report.active()) printLine(stdout, "ok " + catalogSummary(catalog, compat));
  return exitOk;
}

}  // namespace

// check relies on this table: it takes operands()[0] without a test because minOperands is 1, and
// it treats every kind other than "launcher" as a catalog because the choices name just two.
commandSpec checkCommand() {
  return {
      .name = "check",
      .summary = "judge a signed catalog, a launcher record or a whole published tree as launchers do",
      .synopsis = {"--pub KEY [--kind catalog|launcher] [--profile compat|standard] [--json] FILE",
                   "--pub KEY [--profile compat|standard] [--json] TREE"},
      .description =
          "FILE is verified and validated exactly as launchers do, and a refusal is reported with the launcher's "
          "own error text. What FILE is comes from its name (client-manifest.json is the catalog, "
          "launcher-manifest.json the launcher release record) or from --kind.\n\n"
          "TREE, a folder (the SITE_DIR of publish and release, or its downloads/duskmoore-update), is checked as a "
          "whole: the catalog, every object it names (present, its size, its SHA-256), every compressed object and "
          "every delta whose base is in the store decoded as launchers decode them (to the file's size and "
          "SHA-256), and the launcher record with the build it names when there is one. Every problem is listed, one per line on standard error; on "
          "success one summary line goes to standard output.",
      .options = {pubOption,
                  {.name = "--kind",
                   .valueName = "KIND",
                   .help = "what FILE is: catalog or launcher (default: from the file name)",
                   .choices = {"catalog", "launcher"}},
                  {.name = "--profile",
                   .valueName = "PROFILE",
                   .help = "judge the catalog as a Windows of this kind would: compat (not Russian) or standard "
                           "(Russian); default: this machine's language",
                   .choices = {"compat", "standard"}},
                  jsonOption},
      .minOperands = 1,
      .maxOperands = 1,
      .exitCodes = {exitOk, exitFailure, exitUsage},
      .run = check};
}

}  // namespace kestrova::tool
