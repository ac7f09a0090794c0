// The update catalog: records, the JSON reader rules they are read with, and
// validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "language/error.h"

namespace kestrova {

struct updateFile {
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Policy;
};

struct updateManifest {
  std::int64_t Version = 0;
  std::string Family;
  std::string Release;
  std::int64_t MinUpdater = 0;
  std::vector<updateFile> Files;
  std::vector<updateFile> Obsolete;
};

bool validHash(std::string_view text);
bool validManagedPath(std::string_view path);
bool personalPath(std::string_view path);
error validateManifest(const updateManifest& manifest);
// Longest release label, in bytes.
inline constexpr std::size_t releaseLimit = 80;
// The files every catalog must list, in the order they are checked, spelled
// as clients have them (the catalog matches them in any case).
std::vector<std::string> requiredCatalogPaths();
// The only paths an obsolete entry may name, as catalog keys.
std::vector<std::string> obsoleteCatalogKeys();

// Decodes a catalog payload (JSON) with the reader settings.
result<updateManifest> decodeCatalogJSON(std::string_view payload);

// Verifies the envelope with the key text, decodes and validates the
// catalog, then applies the compatibility profile when asked.
result<updateManifest> decodeForProfile(std::string_view envelope, bool compatibility, std::string_view keyText);
// decodeForProfile with the settings' key and the profile chosen from their
// system default language.
result<updateManifest> decodeManifest(std::string_view envelope, const options& opts);

// The compatibility substitution: when both the standard Russian
// localization entry and the compatibility entry are present with the
// expected digests (required, 10865 bytes), the former takes the latter's
// digest. decodeForProfile passes the built-in digests.
void applyCompatibilityProfile(updateManifest& manifest, std::string_view localizationSha256,
                               std::string_view compatSha256);

// Whether a language id selects the compatibility profile (primary language
// not Russian).
bool compatibilityProfileFor(std::uint16_t langId);
// Whether the settings' system default language selects it.
bool compatibilityProfile(const options& opts);

}  // namespace kestrova
