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
#include "core/envelope.h"
#include "platform/platform.h"
#include "keyfile.h"
#include "passphrase.h"
#include "text/hex.h"

namespace kestrova::tool {
namespace {

int rekey(const parsedArgs& args) {
  const std::string keyPath = args.value("--key");
  const std::string out = args.value("--out");
  const passphraseSource current{args.value("--passphrase-file")};
  const passphraseSource next{args.value("--new-passphrase-file")};
  const bool plain = args.has("--no-passphrase");
  if (plain && !next.file.empty()) {
    return usageError(args.command(), "--new-passphrase-file and --no-passphrase exclude each other");
  }
  if (!plain && next.file.empty() && !canAskPassphrase()) {
    return usageError(args.command(), "no terminal to ask for the new passphrase on: give --new-passphrase-file FILE");
  }
  if (!platform::lstatEntry(out).err) return fail(args, out + ": exists already");

  result<secretBytes> seed = readPrivateKey(keyPath, current);
  if (seed.err) return failKey(args, "", seed.err);
  result<std::string> publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(args, keyPath, publicKey.err);

  error written;
  if (plain) {
    written = writePrivateKey(out, seed.value);
  } else {
    result<secretBytes> passphrase = newPassphrase(next, out);
    if (passphrase.err) return failKey(args, "", passphrase.err);
    written = writeSealedPrivateKey(out, seed.value, passphrase.value);
  }
  if (written) return fail(args, out, written);
  if (plain) {
    std::fprintf(stderr, "kestrova rekey: %s holds the private key unencrypted (--no-passphrase)\n", out.c_str());
  }
  const std::string keyText = encodeHex(publicKey.value) + "\n";
  std::fwrite(keyText.data(), 1, keyText.size(), stdout);
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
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
