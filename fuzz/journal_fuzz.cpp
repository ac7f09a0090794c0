// Journals read back from a transaction folder: decoding, the encoding round
// trip, and validation against the embedded catalog. The embedded catalog is
// also re-signed with the test key, so that validation of the changes is
// reached for mutated journals too.
#include "core/envelope.h"
#include "update/plan.h"
#include "support.h"

using namespace kestrova;

namespace {

void checkValidated(std::string_view envelope, const std::vector<fileChange>& changes) {
  for (bool recovery : {false, true}) {
    result<updateManifest> catalog = validatePlan(envelope, changes, recovery, options());
    if (catalog.err) continue;
    FUZZ_CHECK(!changes.empty() && changes.size() <= maxPlanChanges);
    for (const fileChange& c : changes) {
      FUZZ_CHECK(validManagedPath(c.Path));
      FUZZ_CHECK(c.Before != c.After);
      FUZZ_CHECK(c.Before.empty() || validHash(c.Before));
      FUZZ_CHECK(c.After.empty() || validHash(c.After));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  result<installPlan> plan = decodePlan(input);
  if (plan.err) return 0;

  // Writing a journal and reading it back gives the same journal.
  result<installPlan> again = decodePlan(encodePlan(plan.value));
  FUZZ_CHECK(!again.err);
  FUZZ_CHECK(again.value.Envelope == plan.value.Envelope);
  FUZZ_CHECK(again.value.Changes == plan.value.Changes);

  checkValidated(plan.value.Envelope, plan.value.Changes);
  const std::string payload = fuzz::unverifiedPayload(plan.value.Envelope);
  if (!payload.empty()) checkValidated(fuzz::signedEnvelope(payload), plan.value.Changes);
  return 0;
}
