/*
 * Turns payloads into signed envelopes and reads payloads back out of envelopes. Signing uses a
 * seed loaded from the file at KESTROVA_FUZZ_KEY_FILE, and trouble with that file or with signing
 * aborts the process. Reading never looks at the signature, and an envelope that does not decode
 * just gives an empty string.
 */
#include "support.h"

#include <fstream>
#include <iterator>

#include "core/envelope.h"
#include "core/json_record.h"

namespace kestrova::fuzz {
namespace {

// The private key file of kestrova keygen: the tag, a space, the seed in
// hexadecimal and a line feed.
std::string loadSeed() {
  std::ifstream in(KESTROVA_FUZZ_KEY_FILE, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t space = text.find(' ');
  // Text without a space is taken whole, so a file of bare hexadecimal loads too.
  if (space != std::string::npos) text = text.substr(space + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  result<std::string> seed = decodeHex(text);
  if (seed.err || seed.value.size() != 32) {
    std::fprintf(stderr, "fuzz: cannot read the test key %s\n", KESTROVA_FUZZ_KEY_FILE);
    std::abort();
  }
  return seed.value;
}

}  // namespace

std::string signedEnvelope(std::string_view payload) {
  // Static, so the key file is read on the first call only and not for each input.
  static const std::string seed = loadSeed();
  result<std::string> envelope = signEnvelope(payload, seed);
  if (envelope.err) {
    std::fprintf(stderr, "fuzz: signing failed: %s\n", envelope.err.message().c_str());
    std::abort();
  }
  return envelope.value;
}

std::string unverifiedPayload(std::string_view envelope) {
  std::string payload;
  json::objectReader r;
  r.text("payload", payload);
  if (r.decodeDocument(envelope)) return {};
  result<std::string> bytes = decodeBase64(payload);
  return bytes.err ? std::string() : bytes.value;
}

}  // namespace kestrova::fuzz
