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
#include "core/envelope.h"
#include "platform/platform.h"
#include "core/secret.h"
#include "keyfile.h"
#include "passphrase.h"
#include "text/hex.h"

namespace kestrova::tool {
namespace {

int keygen(const parsedArgs& args) {
  const std::string out = args.value("--out");
  passphraseSource source{args.value("--passphrase-file")};
  const bool plain = args.has("--no-passphrase");
  if (plain && !source.file.empty()) {
    return usageError(args.command(), "--passphrase-file and --no-passphrase exclude each other");
  }
  // Never wait for input that cannot come: scripts say how they want the key.
  if (!plain && source.file.empty() && !canAskPassphrase()) {
    return usageError(args.command(),
                      "no terminal to ask for the passphrase on: give --passphrase-file FILE, or --no-passphrase for "
                      "a throw-away key");
  }
  if (!platform::lstatEntry(out).err) return fail(args, out + ": exists already");

  secretBytes passphrase;
  if (!plain) {
    result<secretBytes> given = newPassphrase(source, out);
    if (given.err) return failKey(args, "", given.err);
    passphrase = std::move(given.value);
  }

  result<ed25519KeyPair> pair = ed25519Generate();
  if (pair.err) return fail(args, "", pair.err);
  const secretBytes seed = secretBytes::copyOf(pair.value.seed);
  secureWipe(pair.value.seed);
  const error written = plain ? writePrivateKey(out, seed) : writeSealedPrivateKey(out, seed, passphrase);
  if (written) return fail(args, out, written);
  if (plain) {
    std::fprintf(stderr,
                 "kestrova keygen: %s holds the private key unencrypted (--no-passphrase): use it for tests and "
                 "throw-away keys only\n",
                 out.c_str());
  }
  const std::string keyText = encodeHex(pair.value.publicKey) + "\n";
  std::fwrite(keyText.data(), 1, keyText.size(), stdout);
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
}

}  // namespace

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
