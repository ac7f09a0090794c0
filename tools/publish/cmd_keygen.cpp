// kestrova keygen --out FILE: makes a signing key pair, stores the private
// half in FILE and prints the verification key text for the build.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "core/crypto.h"
#include "core/envelope.h"
#include "keyfile.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage = "keygen --out FILE   (prints the verification key)";

int keygen(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i].starts_with("--out=")) {
      out = args[i].substr(6);
    } else {
      std::fprintf(stderr, "usage: kestrova %s\n", usage);
      return exitUsage;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: kestrova %s\n", usage);
    return exitUsage;
  }
  result<ed25519KeyPair> pair = ed25519Generate();
  if (pair.err) {
    std::fprintf(stderr, "kestrova keygen: %s\n", pair.err.message().c_str());
    return exitFailure;
  }
  if (error e = writePrivateKey(out, pair.value.seed)) {
    std::fprintf(stderr, "kestrova keygen: %s: %s\n", out.c_str(), e.message().c_str());
    return exitFailure;
  }
  const std::string keyText = encodeHex(pair.value.publicKey) + "\n";
  std::fwrite(keyText.data(), 1, keyText.size(), stdout);
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
}

}  // namespace

KESTROVA_COMMAND("keygen", usage, keygen);

}  // namespace kestrova::tool
