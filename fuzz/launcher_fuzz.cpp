// Launcher release records: the manifest as served, and its payload re-signed
// with the test key so that the record rules are reached.
#include "core/catalog.h"
#include "core/envelope.h"
#include "launcher/release.h"
#include "links/settings.h"
#include "support.h"

using namespace kestrova;

namespace {

void checkRecord(std::string_view manifest) {
  const launcherRelease r = parseLauncher(manifest, settings::updaterKey);
  if (r.empty()) return;
  FUZZ_CHECK(manifest.size() <= launcherRecordLimit);
  FUZZ_CHECK(validLauncher(r));
  FUZZ_CHECK(r.Family == launcherFamily);
  FUZZ_CHECK(versionNumber(r.Version) != 0);
  FUZZ_CHECK(validHash(r.SHA256));
  FUZZ_CHECK(r.Size >= 1 && r.Size <= launcherSizeLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  checkRecord(input);
  const std::string payload = fuzz::unverifiedPayload(input);
  if (!payload.empty()) checkRecord(fuzz::signedEnvelope(payload));
  checkRecord(fuzz::signedEnvelope(input));
  return 0;
}
