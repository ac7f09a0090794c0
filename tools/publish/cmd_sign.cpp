// kestrova sign --key FILE PAYLOAD OUT: wraps the payload file into an
// envelope signed with the private key in FILE (a sealed key's passphrase
// is asked on the terminal or read from --passphrase-file).
#include <string>

#include "arguments.h"
#include "command.h"
#include "console.h"
#include "core/envelope.h"
#include "keyfile.h"

namespace kestrova::tool {
namespace {

int sign(const parsedArgs& args) {
  const std::string& payloadPath = args.operands()[0];
  const std::string& outPath = args.operands()[1];
  result<secretBytes> seed = readPrivateKey(args.value("--key"), {args.value("--passphrase-file")});
  if (seed.err) return failKey(args, "", seed.err);
  // The base64 form grows by a third: anything near the envelope limit
  // would be refused by every launcher, so it is refused here.
  result<std::string> payload = readFileUpTo(payloadPath, envelopeLimit);
  if (payload.err) return fail(args, payloadPath, payload.err);
  result<std::string> envelope = signEnvelope(payload.value, seed.value);
  if (envelope.err) return fail(args, "", envelope.err);
  if (envelope.value.size() > envelopeLimit) {
    return fail(args, payloadPath + ": the envelope would be " + std::to_string(envelope.value.size()) +
                          " bytes, more than the " + std::to_string(envelopeLimit) + " that launchers accept");
  }
  if (error e = writeFileReplacing(outPath, envelope.value)) return fail(args, outPath, e);
  return exitOk;
}

}  // namespace

commandSpec signCommand() {
  return {.name = "sign",
          .summary = "wrap a payload file into a signed envelope",
          .synopsis = {"--key FILE [--passphrase-file FILE] PAYLOAD OUT"},
          .description = "Signs the bytes of PAYLOAD with the private key and writes the envelope "
                         "{\"payload\":BASE64,\"signature\":BASE64} to OUT (replaced in one rename). An envelope "
                         "larger than launchers accept (4 MiB) is refused. publish and release sign their own "
                         "documents; sign is for anything else.",
          .options = {keyOption, passphraseFileOption},
          .minOperands = 2,
          .maxOperands = 2,
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = sign};
}

}  // namespace kestrova::tool
