// kestrova rekey --key FILE --out NEW: writes the same private key to a new
// file under a new passphrase (or seals a plain key, or, with
// --no-passphrase, writes it plain). The old file is left alone: the
// operator removes it once the new one works.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "platform/platform.h"
#include "keyfile.h"
#include "passphrase.h"
#include "text/hex.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage =
    "rekey --key FILE [--passphrase-file FILE] --out NEW [--new-passphrase-file FILE | --no-passphrase]";

int usageError(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "kestrova rekey: %s\n", problem);
  std::fprintf(stderr, "usage: kestrova %s\n", usage);
  return exitUsage;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kestrova rekey: %s\n", what.c_str());
  return exitFailure;
}

int rekey(const std::vector<std::string>& args) {
  std::string keyPath, out;
  passphraseSource current, next;
  bool plain = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool bad = false;
    if ((a == "--key" || a == "--out" || a == "--new-passphrase-file") && i + 1 < args.size()) {
      (a == "--key" ? keyPath : a == "--out" ? out : next.file) = args[++i];
    } else if (a == "--no-passphrase") {
      plain = true;
    } else if (takePassphraseOption(args, i, current, bad)) {
      if (bad) return usageError("--passphrase-file needs a file");
    } else {
      return usageError();
    }
  }
  if (keyPath.empty() || out.empty()) return usageError();
  if (plain && !next.file.empty()) return usageError("--new-passphrase-file and --no-passphrase exclude each other");
  if (!plain && next.file.empty() && !canAskPassphrase()) {
    return usageError("no terminal to ask for the new passphrase on: give --new-passphrase-file FILE");
  }
  if (!platform::lstatEntry(out).err) return fail(out + ": exists already");

  result<secretBytes> seed = readPrivateKey(keyPath, current);
  if (seed.err) return fail(seed.err.message());
  result<std::string> publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(keyPath + ": " + publicKey.err.message());

  error written;
  if (plain) {
    written = writePrivateKey(out, seed.value);
  } else {
    result<secretBytes> passphrase = newPassphrase(next, out);
    if (passphrase.err) return fail(passphrase.err.message());
    written = writeSealedPrivateKey(out, seed.value, passphrase.value);
  }
  if (written) return fail(out + ": " + written.message());
  if (plain) {
    std::fprintf(stderr, "kestrova rekey: %s holds the private key unencrypted (--no-passphrase)\n", out.c_str());
  }
  const std::string keyText = encodeHex(publicKey.value) + "\n";
  std::fwrite(keyText.data(), 1, keyText.size(), stdout);
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
}

}  // namespace

KESTROVA_COMMAND("rekey", usage, rekey);

}  // namespace kestrova::tool
