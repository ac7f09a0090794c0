/*
 * Reads, checks and stores the signed record that describes a launcher build. Bytes from the cache
 * take the same path as a manifest passed in directly: the length limit, then the envelope, then
 * the JSON fields and their rules. A record therefore comes out either complete and valid or
 * empty. Version texts become single integers, so that two builds compare with one integer
 * comparison.
 */
#include "launcher/release.h"

#include <charconv>

#include "core/catalog.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "core/json_record.h"
#include "language/format.h"
#include "text/unicode.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "language/reader.h"
#include "links/settings.h"

namespace kestrova {

std::uint64_t versionNumber(std::string_view text) {
  std::uint64_t number = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part would push the first one out of the 64 bits.
    if (++parts > 4) return 0;
    // Digits only and no leading zero: then the part prints back as written.
    if (part.empty() || part.size() > 5) return 0;
    if (part.size() > 1 && part[0] == '0') return 0;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so "12a" fails the end check;
    // five digits can still reach 99999, hence the range check.
    if (ec != std::errc() || end != part.data() + part.size() || value > 65535) return 0;
    number = (number << 16) | value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 ? number : 0;
}

std::uint64_t runningVersionNumber() { return versionNumber(trimSpace(settings::launcherVersion)); }

// Holds the same rules as decodeLauncher, without the reasons; a rule changed in one must change
// in the other.
bool validLauncher(const launcherRelease& release) {
  return release.Family == launcherFamily && versionNumber(release.Version) != 0 && validHash(release.SHA256) &&
         release.Size >= 1 && release.Size <= launcherSizeLimit;
}

namespace {

result<launcherRelease> decodeLauncher(const result<std::string>& payload) {
  if (payload.err) return {{}, payload.err};
  launcherRelease release;
  json::objectReader fields;
  fields.text("family", release.Family)
      .text("version", release.Version)
      .text("sha256", release.SHA256)
      .integer("size", release.Size);
  if (error e = fields.decodeDocument(payload.value)) return {{}, e};
  // The rules in their order; the first that fails names the record's fault.
  if (release.Family != launcherFamily) {
    return {{}, newError(formatf("family %q is not %q", release.Family, launcherFamily))};
  }
  if (versionNumber(release.Version) == 0) {
    return {{}, newError(formatf("version %q is not four numbers from 0 to 65535 without leading zeros (and not "
                                 "0.0.0.0)",
                                 release.Version))};
  }
  if (!validHash(release.SHA256)) {
    return {{}, newError(formatf("sha256 %q is not 64 lower-case hexadecimal digits", release.SHA256))};
  }
  if (release.Size < 1 || release.Size > launcherSizeLimit) {
    return {{}, newError(formatf("size %d is not from 1 to %d bytes", static_cast<long long>(release.Size),
                                 static_cast<long long>(launcherSizeLimit)))};
  }
  return {release, {}};
}

}  // namespace

result<launcherRelease> checkLauncher(std::string_view manifest, std::string_view keyText) {
  // Tested before the envelope is opened, so that an oversized input costs no signature work;
  // exactly 8192 bytes still pass.
  if (manifest.size() > launcherRecordLimit) {
    return {{}, newError(formatf("the launcher record has %d bytes, more than the %d launchers read",
                                 static_cast<long long>(manifest.size()),
                                 static_cast<long long>(launcherRecordLimit)))};
  }
  return decodeLauncher(verifyEnvelope(manifest, keyText));
}

launcherRelease parseLauncher(std::string_view manifest, std::string_view keyText) {
  // Every refusal in checkLauncher carries an empty record, so dropping the error leaves just
  // that.
  return checkLauncher(manifest, keyText).value;
}

std::string launcherCacheFolder(std::string_view localAppData) {
  if (localAppData.empty() || !isAbsolutePath(localAppData)) return {};
  return joinPath(localAppData, "Kestrova", "DuskmooreLauncher");
}

launcherRelease cachedLauncher(const std::string& activePath, std::string_view keyText) {
  auto opened = openEntry(activePath);
  if (opened.err) return {};
  // Asks the opened entry, not the path, so the kind checked belongs to the file that is read.
  auto info = opened.value.stat();
  if (info.err || info.value.kind != platform::entryKind::regular) return {};
  platform::fileReader source(opened.value);
  // One byte over the limit, so that an oversized file is refused as such.
  auto bytes = readAll(source, static_cast<std::int64_t>(launcherRecordLimit) + 1);
  opened.value.close();
  if (bytes.err) return {};
  return parseLauncher(bytes.value, keyText);
}

void rememberLauncher(const std::string& cacheFolder, const std::string& activePath, std::string_view manifest) {
  // Written beside the record in the cache held open, renamed over it, the
  // folder synced; a link at the record's name is replaced, never followed.
  if (parentDir(activePath) != cacheFolder || safePath(cacheFolder)) return;
  // The look at the existing record and the replacement both name it relative to this open folder,
  // which is why it must be a direct child of the cache folder.
  auto cache = platform::openFolder(cacheFolder);
  if (cache.err) return;
  // A record that is a link is not ours to replace.
  if (auto there = cache.value.statEntry(baseName(activePath));
      !there.err && (there.value.kind == platform::entryKind::link || there.value.reparsePoint)) {
    return;
  }
  stringReader source{std::string(manifest)};
  (void)platform::replaceSyncedAt(cache.value, baseName(activePath), source, "feed-");
}

// Writes the field names that decodeLauncher reads, but only the bare payload: checkLauncher
// expects it inside a signed envelope. The fields are not validated here.
std::string encodeLauncher(const launcherRelease& release) {
  return json::objectWriter()
      .text("family", release.Family)
      .text("version", release.Version)
      .text("sha256", release.SHA256)
      .integer("size", release.Size)
      .str();
}

}  // namespace kestrova
