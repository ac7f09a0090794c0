// kestrova keygen --out FILE: makes a signing key pair, stores the private
// half in FILE sealed under a passphrase and prints the verification key
// text for the build.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "console.h"
#include "core/ed25519.h"
#include "core/secret.h"
#include "newkey.h"

namespace kestrova::tool {
namespace {

constexpr newKeyTexts keygenTexts = {
    .passphraseOption = "--passphrase-file",
    .noTerminal = "no terminal to ask for the passphrase on: give --passphrase-file FILE, or --no-passphrase for a "
                  "throw-away key",
    .plainNote = ": use it for tests and throw-away keys only"};

int keygen(const parsedArgs& args) {
  const newKeyFile out{args.value("--out"), {args.value("--passphrase-file")}, args.has("--no-passphrase")};
  if (const int stop = checkNewKeyFile(args, out, keygenTexts)) return stop;
  result<ed25519KeyPair> pair = ed25519Generate();
  if (pair.err) return fail(args, "", pair.err);
  const secretBytes seed = secretBytes::copyOf(pair.value.seed);
  secureWipe(pair.value.seed);
  return writeNewKeyFile(args, out, keygenTexts, seed, pair.value.publicKey);
}

}  // namespace

// --out is marked as required, which is why keygen() does not test it for being empty.
commandSpec keygenCommand() {
  return {.name = "keygen",
          .summary = "make a signing key pair; prints the verification key for the launcher build",
          .synopsis = {"--out FILE [--passphrase-file FILE | --no-passphrase]"},
          .description = "Makes an Ed25519 key pair, writes the private half to FILE (created new, mode 0600, never "
                         "overwritten) sealed under a passphrase asked twice on the terminal, and prints the "
                         "verification key, 64 hexadecimal digits and a line feed, on standard output.",
          .options = {{.name = "--out", .valueName = "FILE", .help = "the new private key file", .required = true},
                      {.name = "--passphrase-file",
                       .valueName = "FILE",
                       .help = "read the passphrase from FILE instead of asking on the terminal"},
                      {.name = "--no-passphrase",
                       .help = "write the key unencrypted (tests and throw-away keys only; said on standard error)"}},
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = keygen};
}

}  // namespace kestrova::tool
