// kestrova keygen --out FILE: makes a signing key pair, stores the private
// half in FILE sealed under a passphrase and prints the verification key
// text for the build.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "platform/platform.h"
#include "core/secret.h"
#include "keyfile.h"
#include "passphrase.h"
#include "text/hex.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage =
    "keygen --out FILE [--passphrase-file FILE | --no-passphrase]   (prints the verification key)";

int usageError(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "kestrova keygen: %s\n", problem);
  std::fprintf(stderr, "usage: kestrova %s\n", usage);
  return exitUsage;
}

int keygen(const std::vector<std::string>& args) {
  std::string out;
  passphraseSource source;
  bool plain = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool bad = false;
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i].starts_with("--out=")) {
      out = args[i].substr(6);
    } else if (args[i] == "--no-passphrase") {
      plain = true;
    } else if (takePassphraseOption(args, i, source, bad)) {
      if (bad) return usageError("--passphrase-file needs a file");
    } else {
      return usageError();
    }
  }
  if (out.empty()) return usageError();
  if (plain && !source.file.empty()) return usageError("--passphrase-file and --no-passphrase exclude each other");
  // Never wait for input that cannot come: scripts say how they want the key.
  if (!plain && source.file.empty() && !canAskPassphrase()) {
    return usageError(
        "no terminal to ask for the passphrase on: give --passphrase-file FILE, or --no-passphrase for a "
        "throw-away key");
  }
  if (!platform::lstatEntry(out).err) {
    std::fprintf(stderr, "kestrova keygen: %s: exists already\n", out.c_str());
    return exitFailure;
  }

  secretBytes passphrase;
  if (!plain) {
    result<secretBytes> given = newPassphrase(source, out);
    if (given.err) {
      std::fprintf(stderr, "kestrova keygen: %s\n", given.err.message().c_str());
      return exitFailure;
    }
    passphrase = std::move(given.value);
  }

  result<ed25519KeyPair> pair = ed25519Generate();
  if (pair.err) {
    std::fprintf(stderr, "kestrova keygen: %s\n", pair.err.message().c_str());
    return exitFailure;
  }
  const secretBytes seed = secretBytes::copyOf(pair.value.seed);
  secureWipe(pair.value.seed);
  const error written = plain ? writePrivateKey(out, seed) : writeSealedPrivateKey(out, seed, passphrase);
  if (written) {
    std::fprintf(stderr, "kestrova keygen: %s: %s\n", out.c_str(), written.message().c_str());
    return exitFailure;
  }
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

KESTROVA_COMMAND("keygen", usage, keygen);

}  // namespace kestrova::tool
