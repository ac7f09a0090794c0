// kestrova rekey --key FILE --out NEW: writes the same private key to a new
// file under a new passphrase (or seals a plain key, or, with
// --no-passphrase, writes it plain). The old file is left alone: the
// operator removes it once the new one works.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "console.h"
#include "core/ed25519.h"
#include "keyfile.h"
#include "newkey.h"

namespace kestrova::tool {
namespace {

constexpr newKeyTexts rekeyTexts = {
    .passphraseOption = "--new-passphrase-file",
    .noTerminal = "no terminal to ask for the new passphrase on: give --new-passphrase-file FILE",
    .plainNote = ""};

int rekey(const parsedArgs& args) {
  const std::string keyPath = args.value("--key");
  const passphraseSource current{args.value("--passphrase-file")};
  const newKeyFile out{args.value("--out"), {args.value("--new-passphrase-file")}, args.has("--no-passphrase")};
  if (const int stop = checkNewKeyFile(args, out, rekeyTexts)) return stop;

  result<secretBytes> seed = readPrivateKey(keyPath, current);
  if (seed.err) return failKey(args, "", seed.err);
  result<std::string> publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(args, keyPath, publicKey.err);
  return writeNewKeyFile(args, out, rekeyTexts, seed.value, publicKey.value);
}

}  // namespace

commandSpec rekeyCommand() {
  return {.name = "rekey",
          .summary = "write the same private key to a new file under a new passphrase",
          .synopsis = {"--key FILE [--passphrase-file FILE] --out NEW [--new-passphrase-file FILE | --no-passphrase]"},
          .description = "Writes the private key of FILE to NEW (created new, mode 0600) sealed under a new "
                         "passphrase, or seals a plain key; the verification key stays the same and is printed. "
                         "FILE is left alone: remove it once NEW works.",
          .options = {keyOption, passphraseFileOption,
                      {.name = "--out", .valueName = "NEW", .help = "the new private key file", .required = true},
                      {.name = "--new-passphrase-file",
                       .valueName = "FILE",
                       .help = "read the new passphrase from FILE instead of asking twice on the terminal"},
                      {.name = "--no-passphrase", .help = "write NEW unencrypted (tests and throw-away keys only)"}},
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = rekey};
}

}  // namespace kestrova::tool
