// Signed envelopes as they come from the server: verification, then the
// catalog inside. Seeds are signed catalogs, so mutations of the JSON and
// base64 framing are exercised around a signature that still verifies.
#include "core/catalog.h"
#include "core/envelope.h"
#include "links/settings.h"
#include "support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  result<std::string> payload = verifyEnvelope(input, settings::updaterKey);
  if (!payload.err) {
    // What verified is exactly what a reader of the same envelope sees.
    FUZZ_CHECK(payload.value == fuzz::unverifiedPayload(input));
  }
  for (bool compatibility : {false, true}) {
    result<updateManifest> catalog = decodeForProfile(input, compatibility, settings::updaterKey);
    if (payload.err) {
      FUZZ_CHECK(catalog.err);
      continue;
    }
    result<updateManifest> plain = decodeCatalogJSON(payload.value);
    const bool valid = !plain.err && !validateManifest(plain.value);
    FUZZ_CHECK(valid == !catalog.err);
  }
  return 0;
}
