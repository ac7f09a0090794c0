#include "core/catalog.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/client_rules.h"
#include "core/envelope.h"
#include "core/json_record.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "language/messages.h"
#include "links/settings.h"

namespace kestrova {
namespace {

constexpr std::size_t maxPathBytes = 220;
constexpr std::int64_t maxFileSize = 536870912;      // 512 MiB
constexpr std::int64_t maxPatchSize = 2147483648LL;  // 2 GiB
constexpr std::size_t maxFiles = 512;
constexpr std::size_t maxObsolete = 16;
// The substitution swaps a digest but leaves Size as it is, so both entries must have this same
// size for the changed entry to stay consistent.
constexpr std::int64_t compatSize = 10865;

// Must stay lower case: personalPath lowers the name before comparing, so an entry with a capital
// would never match.
constexpr std::array<std::string_view, 5> personalNames = {"user.ini", "option.ini", "hardware.ini", "chatfilter.ini",
                                                           "windowsinfo.ini"};
// Spelled as clients have them; compared by catalog key (lower case).
constexpr std::array<std::string_view, 2> requiredFolders = {"System-ru/", "System-eu/"};
constexpr std::array<std::string_view, 6> requiredNames = {"L2.exe",         "Engine.dll", "Interface.u",
                                                           "Interface.xdat", "L2.ini",     "Plugins.ini"};
constexpr std::array<std::string_view, 4> obsoleteKeys = {"system-ru/interface.guard", "system-eu/interface.guard",
                                                          "system-ru/l2eguard.dll", "system-eu/l2eguard.dll"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view x : set) {
    if (x == s) return true;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An optional form is never fatal: a member that is not the right shape, or
// whose values break the rules, leaves the form out and the file is fetched
// whole as by launchers that know no forms.
void decodeCompressed(const json::value& v, std::optional<objectForm>& out) {
  out.reset();
  objectForm form;
  json::objectReader r;
  r.text(catalogMember::format, form.Format).text(catalogMember::sha256, form.SHA256).integer(catalogMember::size, form.Size);
  if (v.type() != json::value::kind::object || r.decode(v) || !validObjectForm(form)) return;
  out = std::move(form);
}

void decodeDeltas(const json::value& v, std::vector<deltaForm>& out) {
  out.clear();
  if (v.type() != json::value::kind::array) return;
  for (const json::value& item : v.items()) {
    deltaForm delta;
    json::objectReader r;
    r.text(catalogMember::base, delta.Base).text(catalogMember::sha256, delta.SHA256).integer(catalogMember::size, delta.Size);
    if (item.type() != json::value::kind::object || r.decode(item) || !validDeltaForm(delta)) continue;
    out.push_back(std::move(delta));
  }
}

error decodeFile(const json::value& v, updateFile& f) {
  json::objectReader r;
  r.text(catalogMember::path, f.Path)
      .text(catalogMember::sha256, f.SHA256)
      .integer(catalogMember::size, f.Size)
      .text(catalogMember::policy, f.Policy)
      .custom(catalogMember::compressed,
              [&f](const json::value& c) -> error {
                decodeCompressed(c, f.Compressed);
                return {};
              })
      .custom(catalogMember::deltas, [&f](const json::value& d) -> error {
        decodeDeltas(d, f.Deltas);
        return {};
      });
  return r.decode(v);
}

// Obsolete entries carry no forms: whatever their members say, none is kept.
error decodeObsolete(const json::value& v, updateFile& f) {
  error e = decodeFile(v, f);
  f.Compressed.reset();
  f.Deltas.clear();
  return e;
}

}  // namespace

void applyCompatibilityProfile(updateManifest& m, std::string_view localizationSha256, std::string_view compatSha256) {
  updateFile* localization = nullptr;
  const updateFile* compat = nullptr;
  for (updateFile& f : m.Files) {
    if (f.Policy != "required" || f.Size != compatSize) continue;
    if (f.Path == "System-ru/Localization.ini" && f.SHA256 == localizationSha256) localization = &f;
    if (f.Path == "System-ru/Kestrova-RU-Compat.ini" && f.SHA256 == compatSha256) compat = &f;
  }
  if (localization != nullptr && compat != nullptr) {
    localization->SHA256 = compat->SHA256;
    localization->Compressed = compat->Compressed;
    localization->Deltas = compat->Deltas;
  }
}

// Capital hex digits are refused, so a digest has one spelling and can be compared as plain text,
// as applyCompatibilityProfile does.
bool validHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validManagedPath(std::string_view path) {
  if (path.size() > maxPathBytes) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view folder = path.substr(0, slash);
  if (std::none_of(managedFolders.begin(), managedFolders.end(), [folder](const char* m) { return folder == m; })) {
    return false;
  }
  return ownFileName(path.substr(slash + 1));
}

bool preservedPath(std::string_view path) {
  const std::string key = toLowerUnicode(path);
  return endsWith(key, "/vorhaven_interfaceui.ini") || endsWith(key, "/vorhaventargeticons.ini");
}

bool validObjectForm(const objectForm& form) {
  return form.Format == formatZstd && validHash(form.SHA256) && form.Size > 0 && form.Size <= maxFileSize;
}

bool validDeltaForm(const deltaForm& delta) {
  return validHash(delta.Base) && validHash(delta.SHA256) && delta.Size > 0 && delta.Size <= maxFileSize;
}

bool personalPath(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return oneOf(personalNames, toLowerUnicode(last));
}

std::vector<std::string> requiredCatalogPaths() {
  std::vector<std::string> out;
  out.reserve(requiredFolders.size() * requiredNames.size());
  for (std::string_view folder : requiredFolders) {
    for (std::string_view name : requiredNames) out.push_back(std::string(folder) + std::string(name));
  }
  return out;
}

std::vector<std::string> obsoleteCatalogKeys() { return {obsoleteKeys.begin(), obsoleteKeys.end()}; }

error validateManifest(const updateManifest& m) {
  if (m.Version != catalogVersion || m.Family != catalogFamily || m.MinUpdater != catalogMinUpdater || m.Release.empty() ||
      m.Release.size() > releaseLimit || m.Files.empty() || m.Files.size() > maxFiles || m.Obsolete.size() > maxObsolete) {
    return localizedError("неподдерживаемый каталог Duskmoore; обновите апдейтер с сайта");
  }

  std::set<std::string, std::less<>> keys;
  std::int64_t total = 0;
  for (const updateFile& f : m.Files) {
    std::string key = toLowerUnicode(f.Path);
    if (!validManagedPath(f.Path) || !validHash(f.SHA256) || f.Size < 0 || f.Size > maxFileSize ||
        keys.contains(key) || personalPath(f.Path) || (f.Policy != policyRequired && f.Policy != policyPreserveExisting)) {
      return localizedError("неверная запись каталога: %q", f.Path);
    }
    if (f.Policy == policyPreserveExisting && !preservedPath(f.Path)) {
      return localizedError("недопустимая политика файла: %s", f.Path);
    }
    keys.insert(std::move(key));
    // At most 512 entries of at most 512 MiB each: no overflow.
    total += f.Size;
  }
  if (total > maxPatchSize) return localizedError("слишком большой патч");

  for (std::string_view folder : requiredFolders) {
    for (std::string_view name : requiredNames) {
      const std::string lowerFolder = toLowerUnicode(folder);
      const std::string lowerName = toLowerUnicode(name);
      if (!keys.contains(lowerFolder + lowerName)) return localizedError("неполный каталог: %s%s", lowerFolder, lowerName);
    }
  }

  for (const updateFile& f : m.Obsolete) {
    std::string key = toLowerUnicode(f.Path);
    if (!validManagedPath(f.Path) || !validHash(f.SHA256) || keys.contains(key) || !oneOf(obsoleteKeys, key)) {
      return localizedError("неверный устаревший путь: %s", f.Path);
    }
    keys.insert(std::move(key));
  }
  return {};
}

result<updateManifest> decodeCatalogJSON(std::string_view payload) {
  updateManifest m;
  json::objectReader r;
  r.integer(catalogMember::version, m.Version)
      .text(catalogMember::family, m.Family)
      .text(catalogMember::release, m.Release)
      .integer(catalogMember::minUpdater, m.MinUpdater)
      .list<updateFile>(catalogMember::files, m.Files, decodeFile)
      .list<updateFile>(catalogMember::obsolete, m.Obsolete, decodeObsolete);
  if (error e = r.decodeDocument(payload)) return {{}, e};
  return {std::move(m), {}};
}

std::string encodeCatalogJSON(const updateManifest& m) {
  auto file = [](json::objectWriter& w, const updateFile& f) {
    w.text(catalogMember::path, f.Path)
        .text(catalogMember::sha256, f.SHA256)
        .integer(catalogMember::size, f.Size)
        .text(catalogMember::policy, f.Policy);
    if (f.Compressed) {
      w.record(catalogMember::compressed, json::objectWriter()
                                              .text(catalogMember::format, f.Compressed->Format)
                                              .text(catalogMember::sha256, f.Compressed->SHA256)
                                              .integer(catalogMember::size, f.Compressed->Size));
    }
    if (!f.Deltas.empty()) {
      w.list(catalogMember::deltas, f.Deltas, [](json::objectWriter& d, const deltaForm& delta) {
        d.text(catalogMember::base, delta.Base)
            .text(catalogMember::sha256, delta.SHA256)
            .integer(catalogMember::size, delta.Size);
      });
    }
  };
  auto obsolete = [](json::objectWriter& w, const updateFile& f) {
    w.text(catalogMember::path, f.Path).text(catalogMember::sha256, f.SHA256);
  };
  return json::objectWriter()
      .integer(catalogMember::version, m.Version)
      .text(catalogMember::family, m.Family)
      .text(catalogMember::release, m.Release)
      .integer(catalogMember::minUpdater, m.MinUpdater)
      .list(catalogMember::files, m.Files, file)
      .list(catalogMember::obsolete, m.Obsolete, obsolete)
      .str();
}

namespace {

result<updateManifest> decodeVerified(const result<std::string>& payload, bool compatibility) {
  if (payload.err) return {{}, payload.err};
  result<updateManifest> m = decodeCatalogJSON(payload.value);
  if (m.err) return m;
  // A catalog that fails validation is replaced by an empty one, so callers receive no rejected
  // entries along with the error.
  if (error e = validateManifest(m.value)) return {{}, e};
  // Runs after validation, so the digest it copies has already passed validHash.
  if (compatibility) applyCompatibilityProfile(m.value, settings::compatLocalizationSha256, settings::compatFileSha256);
  return m;
}

}  // namespace

result<updateManifest> decodeForProfile(std::string_view envelope, bool compatibility, std::string_view keyText) {
  return decodeVerified(verifyEnvelope(envelope, keyText), compatibility);
}

result<updateManifest> decodeManifest(std::string_view envelope, const options& opts) {
  return decodeForProfile(envelope, compatibilityProfile(opts), opts.verificationKey);
}

bool compatibilityProfileFor(std::uint16_t langId) { return !isRussian(languageOfSystemId(langId)); }

bool compatibilityProfile(const options& opts) { return compatibilityProfileFor(opts.systemLanguage()); }

}  // namespace kestrova
