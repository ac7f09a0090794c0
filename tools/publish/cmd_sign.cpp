// kestrova sign --key FILE PAYLOAD OUT: wraps the payload file into an
// envelope signed with the private key in FILE (a sealed key's passphrase
// is asked on the terminal or read from --passphrase-file).
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "core/envelope.h"
#include "keyfile.h"

namespace kestrova::tool {
namespace {

constexpr const char* usage = "sign --key FILE [--passphrase-file FILE] PAYLOAD OUT";

int sign(const std::vector<std::string>& args) {
  std::string keyPath;
  passphraseSource passphrase;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool bad = false;
    if (args[i] == "--key" && i + 1 < args.size()) {
      keyPath = args[++i];
    } else if (args[i].starts_with("--key=")) {
      keyPath = args[i].substr(6);
    } else if (takePassphraseOption(args, i, passphrase, bad)) {
      if (bad) {
        files.clear();
        break;
      }
    } else if (args[i].starts_with("--") && args[i] != "--") {
      files.clear();
      break;
    } else {
      files.push_back(args[i]);
    }
  }
  if (keyPath.empty() || files.size() != 2) {
    std::fprintf(stderr, "usage: kestrova %s\n", usage);
    return exitUsage;
  }
  result<secretBytes> seed = readPrivateKey(keyPath, passphrase);
  if (seed.err) {
    std::fprintf(stderr, "kestrova sign: %s\n", seed.err.message().c_str());
    return exitFailure;
  }
  // The base64 form grows by a third: anything near the envelope limit
  // would be refused by every launcher, so it is refused here.
  result<std::string> payload = readFileUpTo(files[0], envelopeLimit);
  if (payload.err) {
    std::fprintf(stderr, "kestrova sign: %s: %s\n", files[0].c_str(), payload.err.message().c_str());
    return exitFailure;
  }
  result<std::string> envelope = signEnvelope(payload.value, seed.value);
  if (envelope.err) {
    std::fprintf(stderr, "kestrova sign: %s\n", envelope.err.message().c_str());
    return exitFailure;
  }
  if (envelope.value.size() > envelopeLimit) {
    std::fprintf(stderr, "kestrova sign: %s: the envelope would be %zu bytes, more than the %zu that launchers accept\n",
                 files[0].c_str(), envelope.value.size(), envelopeLimit);
    return exitFailure;
  }
  if (error e = writeFileReplacing(files[1], envelope.value)) {
    std::fprintf(stderr, "kestrova sign: %s: %s\n", files[1].c_str(), e.message().c_str());
    return exitFailure;
  }
  return exitOk;
}

}  // namespace

KESTROVA_COMMAND("sign", usage, sign);

}  // namespace kestrova::tool
