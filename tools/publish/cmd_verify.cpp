// kestrova verify: the check "Play" makes before the game starts, on a
// client folder: a client root, not held by an update, no interrupted
// update left, every catalog file with the catalog's content. The catalog is
// the one given, or the folder's own verified catalog as "Play" uses it.
#include <chrono>
#include <string>

#include "client.h"
#include "command.h"
#include "console.h"
#include "core/catalog.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "core/verify.h"
#include "keyfile.h"
#include "language/format.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"

namespace kestrova::tool {
namespace {

int verify(const parsedArgs& args) {
  result<std::string> key = readPublicKeyArg(args.value("--pub"));
  if (key.err) return fail(args, "--pub", key.err);
  result<std::string> exe = clientExecutable(args.operands()[0]);
  if (exe.err) return fail(args, "", exe.err);
  const std::string root = clientRootOf(exe.value);

  // The folder's verified catalog, when no other is given, is checked against KEY.
  options opts;
  opts.verificationKey = key.value;
  updateManifest catalog;
  const bool given = args.has("--catalog");
  if (given) {
    const std::string file = args.value("--catalog");
    result<std::string> envelope = readFileUpTo(file, envelopeLimit);
    if (envelope.err) return fail(args, file, envelope.err);
    result<updateManifest> decoded =
        decodeForProfile(envelope.value, compatibilityProfile(options{}), key.value);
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
      line.show("verify", formatf("%d  %s", static_cast<long long>(files), path));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  error e = prepareClient(exe.value, opts, given ? &catalog : nullptr, onFile);
  line.finish();
  if (e && !given && !is(e, errNotClientRoot) && platform::isNotFound(e)) {
    // "Play" of a folder that no update run has verified yet.
    const std::string record = joinPath(root, stateFolderName, verifiedCatalogName);
    if (platform::isNotFound(platform::lstatEntry(record).err)) {
      return fail(args, "no verified catalog yet in " + root +
                            ": no update has verified this folder; run kestrova update on it first, or give a "
                            "signed catalog with --catalog FILE");
    }
  }
  if (e) return failFolder(args, root, "", e);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  if (quiet) return exitOk;
  printLine(stdout, text(args.language(), "Все файлы актуальны. Можно играть.") +
                        formatf(" (%d files checked in %s)", static_cast<long long>(files), durationText(took)));
  return exitOk;
}

}  // namespace

commandSpec verifyCommand() {
  return {.name = "verify",
          .summary = "check a game folder exactly as \"Play\" does before the game starts",
          .synopsis = {"--pub KEY [--catalog FILE] [--verbose] [-q] GAME_ROOT"},
          .description =
              "Makes the launcher's check before \"Play\" on GAME_ROOT (the client folder, or its L2.exe; a relative "
              "path is taken from the current folder): it must be a client root on a local drive, no update may hold "
              "it or be left interrupted in it, and every catalog file must hold the catalog's content. The catalog "
              "is FILE, a signed client-manifest.json, or without --catalog the folder's own verified catalog (what "
              "\"Play\" uses), checked against KEY.\n\n"
              "The result is the launcher's own text: on standard output when the folder matches, with a summary of "
              "what was checked; on standard error when it does not. The folder is never changed.",
          .options = {pubOption,
                      {.name = "--catalog",
                       .valueName = "FILE",
                       .help = "the signed catalog to verify against (default: the folder's verified catalog)"},
                      {.name = "--verbose", .help = "print each catalog path on standard output as it is checked"},
                      quietOption},
          .minOperands = 1,
          .maxOperands = 1,
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = verify};
}

}  // namespace kestrova::tool
