// The update catalog: records, the JSON reader rules they are read with, and
// validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "language/error.h"

namespace kestrova {

// The header values of the one catalog format: written by the publisher,
// required by validation. Launchers in the field ignore members they do not
// know, so the optional members below keep both at 1.
inline constexpr std::int64_t catalogVersion = 1;
inline constexpr std::string_view catalogFamily = "duskmoore";
inline constexpr std::int64_t catalogMinUpdater = 1;

inline constexpr std::string_view policyRequired = "required";
inline constexpr std::string_view policyPreserveExisting = "preserve_existing";

// The catalog's JSON member names, for the reader and the writer alike.
// Names match case-insensitively, so no name of a file entry may fold to
// another one: a launcher would take the later member for the earlier.
namespace catalogMember {
inline constexpr const char* version = "version";
inline constexpr const char* family = "family";
inline constexpr const char* release = "release";
inline constexpr const char* minUpdater = "min_updater";
inline constexpr const char* files = "files";
inline constexpr const char* obsolete = "obsolete";
// Of a file entry.
inline constexpr const char* path = "path";
inline constexpr const char* sha256 = "sha256";
inline constexpr const char* size = "size";
inline constexpr const char* policy = "policy";
inline constexpr const char* compressed = "compressed";
inline constexpr const char* deltas = "deltas";
// Of a compressed form and of a delta (besides sha256 and size).
inline constexpr const char* format = "format";
inline constexpr const char* base = "base";
}  // namespace catalogMember

// The only format of a compressed form: one zstd frame of the whole file,
// its content size in the frame header.
inline constexpr std::string_view formatZstd = "zstd";
// Window logs of the published objects: what launchers set as their
// decoder's limit. A compressed object's window is at most 1 MiB; a delta's
// window covers its base and the new file (both up to deltaFileLimit).
inline constexpr int compressedWindowLog = 20;
inline constexpr int deltaWindowLog = 27;
// Largest base and new file that deltas are made for (64 MiB): with the
// window above, a delta never needs more than its base and its output.
inline constexpr std::int64_t deltaFileLimit = std::int64_t{64} << 20;

// A compressed form of a file: the object objects/<SHA256> of Size bytes.
struct objectForm {
  std::string Format;
  std::string SHA256;
  std::int64_t Size = 0;
};

// A delta: the object objects/<SHA256> of Size bytes turns the file whose
// SHA-256 is Base into the entry's content.
struct deltaForm {
  std::string Base;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct updateFile {
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Policy;
  // Optional forms, never required: a file without them (or whose forms
  // fail) is fetched whole from objects/<SHA256>. A malformed form is
  // dropped when the catalog is decoded. Only `files` entries carry them.
  std::optional<objectForm> Compressed;
  std::vector<deltaForm> Deltas;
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
// Whether a catalog path names a file whose existing copy is the player's
// own (policy "preserve_existing"): the interface layout and target icons.
bool preservedPath(std::string_view path);
// The rules of the optional forms; decoding drops a form that breaks them.
bool validObjectForm(const objectForm& form);
bool validDeltaForm(const deltaForm& delta);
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
// The catalog payload of a catalog record: compact JSON, members in the
// order of the records; an obsolete entry is written with its path and
// digest only, a file's optional forms only when it has them. Decoding the
// result gives the record back.
std::string encodeCatalogJSON(const updateManifest& manifest);

// Verifies the envelope with the key text, decodes and validates the
// catalog, then applies the compatibility profile when asked.
result<updateManifest> decodeForProfile(std::string_view envelope, bool compatibility, std::string_view keyText);
// decodeForProfile with the settings' key and the profile chosen from their
// system default language.
result<updateManifest> decodeManifest(std::string_view envelope, const options& opts);

// The compatibility substitution: when both the standard Russian
// localization entry and the compatibility entry are present with the
// expected digests (required, 10865 bytes), the former takes the latter's
// digest, and with it the latter's optional forms (they describe that
// content). decodeForProfile passes the built-in digests.
void applyCompatibilityProfile(updateManifest& manifest, std::string_view localizationSha256,
                               std::string_view compatSha256);

// Whether a language id selects the compatibility profile (primary language
// not Russian).
bool compatibilityProfileFor(std::uint16_t langId);
// Whether the settings' system default language selects it.
bool compatibilityProfile(const options& opts);

}  // namespace kestrova
