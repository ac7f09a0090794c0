// Catalog payloads: decoded and validated directly, and signed with the test
// key and read through the whole decoding path. Both must agree, and what
// passes must be safe to join to a client root. The writer's form of any
// decoded catalog reads back the same.
#include <set>

#include "core/catalog.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "links/settings.h"
#include "support.h"
#include "text/paths.h"
#include "text/unicode.h"

using namespace kestrova;

namespace {

bool sameFiles(const std::vector<updateFile>& a, const std::vector<updateFile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Path != b[i].Path || a[i].SHA256 != b[i].SHA256 || a[i].Size != b[i].Size ||
        a[i].Policy != b[i].Policy || a[i].Compressed.has_value() != b[i].Compressed.has_value() ||
        a[i].Deltas.size() != b[i].Deltas.size())
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  result<updateManifest> plain = decodeCatalogJSON(input);
  const bool valid = !plain.err && !validateManifest(plain.value);

  if (!plain.err) {
    // Kept forms follow their rules and only files carry them; what the
    // writer makes of a record reads back as the same record.
    for (const updateFile& f : plain.value.Files) {
      if (f.Compressed) FUZZ_CHECK(validObjectForm(*f.Compressed));
      for (const deltaForm& d : f.Deltas) FUZZ_CHECK(validDeltaForm(d));
    }
    for (const updateFile& f : plain.value.Obsolete) FUZZ_CHECK(!f.Compressed && f.Deltas.empty());
    const std::string written = encodeCatalogJSON(plain.value);
    result<updateManifest> again = decodeCatalogJSON(written);
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(encodeCatalogJSON(again.value) == written);
    FUZZ_CHECK(sameFiles(again.value.Files, plain.value.Files));
  }

  const std::string envelope = fuzz::signedEnvelope(input);
  if (envelope.size() > envelopeLimit) return 0;
  result<updateManifest> published = decodeForProfile(envelope, false, settings::updaterKey);
  FUZZ_CHECK(valid == !published.err);
  if (!valid) return 0;
  FUZZ_CHECK(published.value.Release == plain.value.Release);
  FUZZ_CHECK(sameFiles(published.value.Files, plain.value.Files));
  FUZZ_CHECK(sameFiles(published.value.Obsolete, plain.value.Obsolete));

  // The compatibility profile changes at most one digest and nothing else.
  result<updateManifest> compat = decodeForProfile(envelope, true, settings::updaterKey);
  FUZZ_CHECK(!compat.err);
  FUZZ_CHECK(compat.value.Files.size() == plain.value.Files.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < compat.value.Files.size(); ++i) {
    const updateFile& a = compat.value.Files[i];
    const updateFile& b = plain.value.Files[i];
    FUZZ_CHECK(a.Path == b.Path && a.Size == b.Size && a.Policy == b.Policy);
    if (a.SHA256 != b.SHA256) {
      ++changed;
      FUZZ_CHECK(a.Path == "System-ru/Localization.ini");
      FUZZ_CHECK(validHash(a.SHA256));
    }
  }
  FUZZ_CHECK(changed <= 1);

  // Every accepted path lands directly in a managed folder of the root, and
  // no two entries share a catalog key.
  const std::string root = "/client/Клиент";
  std::set<std::string> keys;
  std::int64_t total = 0;
  for (const auto* list : {&plain.value.Files, &plain.value.Obsolete}) {
    for (const updateFile& f : *list) {
      const std::string target = full(root, f.Path);
      FUZZ_CHECK(target.starts_with(root + "/"));
      const std::string folder = parentDir(target);
      FUZZ_CHECK(parentDir(folder) == root);
      FUZZ_CHECK(!personalPath(f.Path));
      FUZZ_CHECK(keys.insert(toLowerUnicode(f.Path)).second);
      if (list == &plain.value.Files) total += f.Size;
    }
  }
  FUZZ_CHECK(total <= 2147483648LL);
  return 0;
}
