// kestrova release: publishes a launcher build. It copies the executable to
// downloads/Kestrova-Updater-VERSION.exe and writes the signed release record
// downloads/duskmoore-update/launcher-manifest.json that launchers check
// before they hand over to it. The executable is written first, so a
// published record never names a build that is not there yet. With
// --authenticode the build is signed (and the signature checked) first, and
// the record describes the signed bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "authenticode.h"
#include "command.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "text/hex.h"
#include "core/sha256.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "keyfile.h"
#include "launcher/handover.h"
#include "launcher/release.h"
#include "served.h"

namespace kestrova::tool {
namespace {

const std::string releaseUsage =
    std::string("release --key FILE [--passphrase-file FILE] --version V ") + authenticodeUsage + " EXE OUT_DIR";

int fail(const std::string& what) {
  std::fprintf(stderr, "kestrova release: %s\n", what.c_str());
  return exitFailure;
}

int release(const std::vector<std::string>& args) {
  std::string keyPath, version;
  passphraseSource passphrase;
  authenticodeOptions authenticode;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool bad = false;
    if ((args[i] == "--key" || args[i] == "--version") && i + 1 < args.size()) {
      (args[i] == "--key" ? keyPath : version) = args[i + 1];
      ++i;
    } else if ((takePassphraseOption(args, i, passphrase, bad) || takeAuthenticodeOption(args, i, authenticode, bad)) &&
               !bad) {
      continue;
    } else if (args[i].starts_with("--")) {
      std::fprintf(stderr, "usage: kestrova %s\n", releaseUsage.c_str());
      return exitUsage;
    } else {
      positional.push_back(args[i]);
    }
  }
  const bool authenticodeOnly = !authenticode.password.file.empty() || !authenticode.timestampURL.empty() ||
                                !authenticode.caFile.empty();
  if (keyPath.empty() || version.empty() || positional.size() != 2 ||
      (authenticode.pkcs12.empty() && authenticodeOnly)) {
    std::fprintf(stderr, "usage: kestrova %s\n", releaseUsage.c_str());
    return exitUsage;
  }
  const std::string& exePath = positional[0];
  const std::string& outDir = positional[1];

  // The version names the download, so only a valid version text passes.
  if (versionNumber(version) == 0) {
    return fail("invalid version " + version + " (four parts 0-65535 without leading zeros, not 0.0.0.0)");
  }

  auto seed = readPrivateKey(keyPath, passphrase);
  if (seed.err) return fail(keyPath + ": " + seed.err.message());
  auto publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(keyPath + ": " + publicKey.err.message());

  const auto limit = static_cast<std::size_t>(launcherSizeLimit);
  auto exe = authenticode.pkcs12.empty() ? readFileUpTo(exePath, limit) : authenticodeSign(authenticode, exePath, limit);
  if (exe.err) return fail(exePath + ": " + exe.err.message());
  if (exe.value.empty() || static_cast<std::int64_t>(exe.value.size()) > launcherSizeLimit) {
    return fail(exePath + ": a launcher build has 1 to " + std::to_string(launcherSizeLimit) + " bytes");
  }

  const launcherRelease record{launcherFamily, version, sha256Hex(exe.value),
                               static_cast<std::int64_t>(exe.value.size())};
  auto manifest = signEnvelope(encodeLauncher(record), seed.value);
  if (manifest.err) return fail("signing: " + manifest.err.message());
  if (manifest.value.size() > launcherRecordLimit) return fail("the signed record exceeds 8192 bytes");
  // What launchers will do with it: the record must come back unchanged.
  if (parseLauncher(manifest.value, encodeHex(publicKey.value)) != record) {
    return fail("the signed record does not verify");
  }

  const std::string downloads = joinPath(outDir, "downloads");
  const std::string recordFolder = joinPath(downloads, "duskmoore-update");
  if (error err = platform::makeDirAll(recordFolder, 0755)) return fail(recordFolder + ": " + err.message());
  const std::string exeOut = joinPath(downloads, launcherDownloadName(version));
  viewReader exeBytes(exe.value);
  if (error err = publishFile(exeOut, exeBytes)) return fail(exeOut + ": " + err.message());
  const std::string recordOut = joinPath(downloads, launcherRecordPath);
  viewReader recordBytes(manifest.value);
  if (error err = publishFile(recordOut, recordBytes)) return fail(recordOut + ": " + err.message());

  std::printf("launcher %s: %s, %lld bytes\n  %s\n  %s\n", version.c_str(), record.SHA256.c_str(),
              static_cast<long long>(record.Size), exeOut.c_str(), recordOut.c_str());
  if (!authenticode.pkcs12.empty()) {
    std::printf("  Authenticode: signed with %s%s%s, verified\n", authenticode.pkcs12.c_str(),
                authenticode.timestampURL.empty() ? "" : ", time-stamped by ", authenticode.timestampURL.c_str());
  }
  return exitOk;
}

}  // namespace

KESTROVA_COMMAND("release", releaseUsage, release);

}  // namespace kestrova::tool
