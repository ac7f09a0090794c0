// kestrova verify: the check "Play" makes before the game starts, on a
// client folder: a client root, not held by an update, no interrupted
// update left, every catalog file with the catalog's content. The catalog is
// the one given, or the folder's own verified catalog as "Play" uses it.
#include <chrono>
#include <string>
#include <vector>

#include "arguments.h"
#include "client.h"
#include "command.h"
#include "console.h"
#include "core/catalog.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "core/verify.h"
#include "keyfile.h"
#include "report.h"
#include "language/format.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"

namespace kestrova::tool {
namespace {

// Settles arguments, folder and catalog in that order, so prepareClient runs only with an accepted
// key and, under --catalog, a decoded catalog. Its outcome comes in two parts: e, the error as a
// whole, and mismatches, the files that differ. An error with no mismatches concerns the folder or
// the run itself and is reported once; otherwise each file gets its own report.
int verify(const parsedArgs& args) {
  if (args.has("--verbose") && args.has("--json")) {
    return usageError(args.command(), "--verbose and --json exclude each other (both write standard output)");
  }
  std::string problem;
  const std::string key = publicKeyArg(args, problem);
  if (!problem.empty()) return usageError(args.command(), problem);
  result<std::string> exe = clientExecutable(args.operands()[0]);
  if (exe.err) return fail(args, "", exe.err);
  const std::string root = clientRootOf(exe.value);

  // The folder's verified catalog, when no other is given, is checked against KEY.
  options opts;
  opts.verificationKey = key;
  updateManifest catalog;
  const bool given = args.has("--catalog");
  if (given) {
    const std::string file = args.value("--catalog");
    // A path that fails this check is a usage error; a failure while reading or decoding the file
    // ends through fail instead, with exitFailure.
    if (std::string missing = readableFileProblem("--catalog", file, args.language()); !missing.empty()) {
      return usageError(args.command(), missing);
    }
    result<std::string> envelope = readFileUpTo(file, envelopeLimit);
    if (envelope.err) return fail(args, file, envelope.err);
    // The profile comes from default options, not from opts, so the key has to be passed
    // separately here.
    result<updateManifest> decoded =
        decodeForProfile(envelope.value, compatibilityProfile(options{}), key);
    if (decoded.err) return fail(args, file, decoded.err);
    catalog = std::move(decoded.value);
  }

  const bool verbose = args.has("--verbose");
  const bool quiet = args.has("--quiet");
  progressLine line(stderr, !quiet);
  std::size_t files = 0;
  auto onFile = [&](const std::string& path) {
    ++files;
    if (verbose) {
      line.finish();
      printLine(stdout, path);
    } else {
      // The phase stays "verify", so show skips calls within 65 ms of the last drawn one. The
      // count is raised before that, so a skipped redraw loses no file from the total.
      line.show("verify", formatf("%d  %s", static_cast<long long>(files), path));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  // Every file that does not match is named, not only the first that
  // "Play" stops at.
  std::vector<fileFailure> mismatches;
  // The null pointer stands for the folder's own catalog, which is why opts carries the key even
  // when nothing was decoded above.
  error e = prepareClient(exe.value, opts, given ? &catalog : nullptr, onFile, &mismatches);
  line.finish();
  // Not-found alone does not prove that the catalog record is missing, so the record itself is
  // looked up before this message is chosen. If it exists, the error goes on to failFolder below.
  if (e && mismatches.empty() && !given && !is(e, errNotClientRoot) && platform::isNotFound(e)) {
    // "Play" of a folder that no update run has verified yet.
    const std::string record = joinPath(root, stateFolderName, verifiedCatalogName);
    if (platform::isNotFound(platform::lstatEntry(record).err)) {
      return fail(args, "no verified catalog yet in " + root +
                            ": no update has verified this folder; run kestrova update on it first, or give a "
                            "signed catalog with --catalog FILE");
    }
  }
  runReport& report = runReport::current();
  // Set before the failure returns below, so a report of mismatching files also carries the root
  // and the number of files counted.
  report.text("root", root).integer("files", static_cast<std::int64_t>(files));
  if (e && mismatches.empty()) return failFolder(args, root, "", e);
  for (const fileFailure& f : mismatches) failAt(args, errorText(args.language(), f.err), f.path);
  // The total is worth a line only from two files on: three mismatches give three lines and then
  // "3 files do not match the catalog", while a single one speaks for itself.
  if (mismatches.size() > 1 && !report.active()) {
    fail(args, formatf("%s: %d files do not match the catalog", root, static_cast<long long>(mismatches.size())));
  }
  if (!mismatches.empty() && !report.active()) {
    // One action is printed for the whole folder, chosen by the first mismatch's error.
    if (const std::string action = buttonAction(args, root, mismatches.front().err); !action.empty()) {
      printLine(stderr, action);
    }
  }
  // The results of the fail calls above are dropped; the exit status rests on e.
  if (e) return exitFailure;
  // The cast drops fractions, so a check of 65.9 seconds reads "1m05s" and one under a second
  // "0s".
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string ready = text(args.language(), "Все файлы актуальны. Можно играть.");
  // Handled before --quiet, so the report gets its message even when standard output is to stay
  // empty.
  if (report.active()) {
    report.text("message", ready);
    return exitOk;
  }
  if (quiet) return exitOk;
  printLine(stdout, ready + formatf(" (%d files checked in %s)", static_cast<long long>(files), durationText(took)));
  return exitOk;
}

}  // namespace

commandSpec verifyCommand() {
  // verify reads its first operand without a check of its own and relies on minOperands being 1.
  return {.name = "verify",
          .summary = "check a game folder exactly as \"Play\" does before the game starts",
          .synopsis = {"--pub KEY [--catalog FILE] [--verbose | --json] [-q] GAME_ROOT"},
          .description =
              "Makes the launcher's check before \"Play\" on GAME_ROOT (the client folder, or its L2.exe; a relative "
              "path is taken from the current folder): it must be a client root on a local drive, no update may hold "
              "it or be left interrupted in it, and every catalog file must hold the catalog's content. The catalog "
              "is FILE, a signed client-manifest.json, or without --catalog the folder's own verified catalog (what "
              "\"Play\" uses), checked against KEY.\n\n"
              "The result is the launcher's own text: on standard output when the folder matches, with a summary of "
              "what was checked; on standard error when it does not, one line for every file that does not match. "
              "The folder is never changed.",
          .options = {pubOption,
                      {.name = "--catalog",
                       .valueName = "FILE",
                       .help = "the signed catalog to verify against (default: the folder's verified catalog)"},
                      {.name = "--verbose", .help = "print each catalog path on standard output as it is checked"},
                      quietOption,
                      jsonOption},
          .minOperands = 1,
          .maxOperands = 1,
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = verify};
}

}  // namespace kestrova::tool
