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

#include "arguments.h"
#include "authenticode.h"
#include "arguments.h"
#include "command.h"
#include "console.h"
#include "core/ed25519.h"
#include "core/verify.h"
#include "text/hex.h"
#include "text/unicode.h"
#include "core/envelope.h"
#include "core/sha256.h"
#include "executable.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "keyfile.h"
#include "launcher/handover.h"
#include "launcher/release.h"
#include "served.h"

namespace kestrova::tool {
namespace {

// A verification key's short form for comparing by eye: the first 16
// digits of the SHA-256 of its 32 bytes.
std::string keyFingerprint(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = hexDigitValue(hex[i]), low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return "?";
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return "SHA256:" + sha256Hex(bytes).substr(0, 16);
}

// What the build will reach and trust, as the build itself carries it, so
// that a build for the wrong servers or key is seen before it is signed.
std::string settingsText(const std::string& exePath, const windowsExecutable& exe, const std::string& signingKey) {
  std::string out = "settings built into " + exePath + ":\n";
  result<buildSettings> s = parseBuildSettings(exe.settingsRecord);
  if (exe.settingsRecord.empty() || s.err) {
    return out + "  none recorded (" + (s.err && !exe.settingsRecord.empty() ? s.err.message() : "not a build of this tree") +
           "): check its hosts and key yourself\n";
  }
  const std::string key(trimSpace(s.value.updaterKey));
  out += "  site host    " + s.value.siteHost + "\n";
  out += "  CDN host     " + s.value.cdnHost + "\n";
  out += "  client page  " + s.value.clientPage + "\n";
  out += "  updater key  " + keyFingerprint(key) + " (" + key + "), " +
         (key == signingKey ? std::string("the key of --key")
                            : std::string("NOT the key of --key: this build trusts catalogs signed with another key")) +
         "\n";
  if (s.value.localTestBuild) out += "  a build for local tests (KESTROVA_LOCAL_TEST_BUILD)\n";
  return out;
}

int release(const parsedArgs& args) {
  const std::string version = args.value("--version");
  const std::string& exePath = args.operands()[0];
  const std::string& outDir = args.operands()[1];
  authenticodeOptions authenticode{args.value("--authenticode"), {args.value("--authenticode-password-file")},
                                   args.value("--timestamp"), args.value("--authenticode-ca")};
  if (authenticode.pkcs12.empty()) {
    for (const char* only : {"--authenticode-password-file", "--timestamp", "--authenticode-ca"}) {
      if (args.has(only)) return usageError(args.command(), std::string(only) + " needs --authenticode PKCS12");
    }
  }

  // The version names the download, so only a valid version text passes.
  if (versionNumber(version) == 0) {
    return usageError(args.command(),
                      "invalid version " + version + " (four parts 0-65535 without leading zeros, not 0.0.0.0)");
  }
  const std::string& url = authenticode.timestampURL;
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    return usageError(args.command(), "--timestamp needs an http:// or https:// address: " + url);
  }
  for (const char* option : {"--authenticode", "--authenticode-password-file", "--authenticode-ca"}) {
    if (!args.has(option)) continue;
    const std::string problem = readableFileProblem(option, args.value(option), args.language());
    if (!problem.empty()) return usageError(args.command(), problem);
  }

  const std::string keyPath = args.value("--key");
  auto seed = readPrivateKey(keyPath, {args.value("--passphrase-file")});
  if (seed.err) return failKey(args, "", seed.err);
  auto publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail(args, keyPath, publicKey.err);

  // What launchers would refuse, or fail to start, is refused before
  // anything is signed.
  const auto limit = static_cast<std::size_t>(launcherSizeLimit);
  auto input = readFileUpTo(exePath, limit);
  if (input.err) return fail(args, exePath, input.err);
  if (input.value.empty() || static_cast<std::int64_t>(input.value.size()) > launcherSizeLimit) {
    return fail(args, exePath + ": a launcher build has 1 to " + std::to_string(launcherSizeLimit) + " bytes");
  }
  if (error e = checkLauncherBuild(input.value, version)) return fail(args, exePath, e);
  const std::string downloads = joinPath(outDir, "downloads");
  const std::string exeOut = joinPath(downloads, launcherDownloadName(version));
  // Signing twice need not give the same bytes (signing times, time
  // stamps): a build released signed before is found again by its bytes
  // without the signature, and kept as it was published (its signature
  // checked again) rather than signed anew.
  result<std::string> exe;
  bool signedBefore = false;
  if (!authenticode.pkcs12.empty()) {
    result<std::string> before = readFileUpTo(exeOut, limit);
    if (before.err && !platform::isNotFound(before.err)) return fail(args, exeOut, before.err);
    signedBefore = !before.err && hasAuthenticodeSignature(before.value) && sameBuildUnsigned(before.value, input.value);
    if (signedBefore) {
      if (error e = authenticodeVerify(authenticode, exeOut, downloads)) return fail(args, exeOut, e);
      exe = std::move(before);
    }
  }
  if (!signedBefore) exe = authenticode.pkcs12.empty() ? std::move(input) : authenticodeSign(authenticode, exePath, limit);
  if (exe.err) return failKey(args, exePath, exe.err);
  if (static_cast<std::int64_t>(exe.value.size()) > launcherSizeLimit) {
    return fail(args, exePath + ": signed, the build has more than " + std::to_string(launcherSizeLimit) + " bytes");
  }
  // Before the record that makes it live is signed: what the build will
  // reach and trust.
  if (auto exeInfo = readWindowsExecutable(exe.value); !exeInfo.err) {
    printText(stdout, settingsText(exePath, exeInfo.value, encodeHex(publicKey.value)));
  }

  // A version is published once: caches keep its download for a day, and
  // launchers that verified it must find the same bytes.
  const std::string recordOut = joinPath(downloads, launcherRecordPath);
  auto existing = sha256FileContext(context::background(), exeOut);
  if (existing.err) return fail(args, exeOut, existing.err);
  const bool published = !existing.value.empty();
  if (published && existing.value != sha256Hex(exe.value)) {
    return fail(args, exeOut + " is published already with other bytes (SHA-256 " + existing.value +
                          "); a released version never changes: release this build under a higher version");
  }

  const launcherRelease record{launcherFamily, version, sha256Hex(exe.value),
                               static_cast<std::int64_t>(exe.value.size())};
  auto manifest = signEnvelope(encodeLauncher(record), seed.value);
  if (manifest.err) return fail(args, "signing", manifest.err);
  if (manifest.value.size() > launcherRecordLimit) return fail(args, "the signed record exceeds 8192 bytes");
  // What launchers will do with it: the record must come back unchanged.
  if (parseLauncher(manifest.value, encodeHex(publicKey.value)) != record) {
    return fail(args, "the signed record does not verify");
  }
  if (published) {
    auto current = readFileUpTo(recordOut, launcherRecordLimit);
    if (!current.err && current.value == manifest.value) {
      printLine(stdout, "launcher " + version + " is published already with these bytes" +
                            (signedBefore ? " (signed before; without its signature it is this build)" : "") +
                            ": nothing to do");
      return exitOk;
    }
  }

  const std::string recordFolder = joinPath(downloads, "duskmoore-update");
  if (error err = platform::makeDirAllSynced(recordFolder, 0755)) return fail(args, recordFolder, err);
  if (!published) {
    viewReader exeBytes(exe.value);
    if (error err = publishFile(exeOut, exeBytes)) return fail(args, exeOut, err);
  }
  viewReader recordBytes(manifest.value);
  if (error err = publishFile(recordOut, recordBytes)) return fail(args, recordOut, err);

  std::printf("launcher %s: %s, %lld bytes\n  %s\n  %s\n", version.c_str(), record.SHA256.c_str(),
              static_cast<long long>(record.Size), exeOut.c_str(), recordOut.c_str());
  if (signedBefore) {
    std::printf("  Authenticode: the build signed before, verified again\n");
  } else if (!authenticode.pkcs12.empty()) {
    std::printf("  Authenticode: signed with %s%s%s, verified\n", authenticode.pkcs12.c_str(),
                authenticode.timestampURL.empty() ? "" : ", time-stamped by ", authenticode.timestampURL.c_str());
  }
  return exitOk;
}

}  // namespace

commandSpec releaseCommand() {
  return {.name = "release",
          .summary = "publish a launcher build and its signed release record",
          .synopsis = {"--key FILE [--passphrase-file FILE] --version V [--authenticode PKCS12 "
                       "[--authenticode-password-file FILE] [--timestamp URL] [--authenticode-ca FILE]] EXE SITE_DIR"},
          .description =
              "EXE must be an x64 Windows GUI program whose version block says V (the KESTROVA_LAUNCHER_VERSION it "
              "was built with). It is copied to SITE_DIR/downloads/Kestrova-Updater-V.exe, and then the signed "
              "record downloads/duskmoore-update/launcher-manifest.json that launchers check at start is written. A "
              "version that is published already is never replaced: with the same bytes there is nothing to do, "
              "with other bytes the release is refused; with --authenticode, a build published signed counts as the "
              "same when without its signature it is EXE (it is not signed again).\n\n"
              "With --authenticode the build is first signed with osslsigncode and the signature checked (against "
              "the system's CAs or --authenticode-ca), and the record describes the signed bytes.",
          .options = {keyOption, passphraseFileOption,
                      {.name = "--version",
                       .valueName = "V",
                       .help = "the build's version, four numbers (1.0.9.0)",
                       .required = true},
                      {.name = "--authenticode",
                       .valueName = "PKCS12",
                       .help = "sign the build with the code-signing certificate and key in this PKCS#12 file"},
                      {.name = "--authenticode-password-file",
                       .valueName = "FILE",
                       .help = "read the PKCS#12 password from FILE instead of the terminal"},
                      {.name = "--timestamp",
                       .valueName = "URL",
                       .help = "time-stamp the signature at this RFC 3161 service (http:// or https://)"},
                      {.name = "--authenticode-ca",
                       .valueName = "FILE",
                       .help = "check the signature against the CA certificates in FILE (a private CA)"}},
          .minOperands = 2,
          .maxOperands = 2,
          .exitCodes = {exitOk, exitFailure, exitUsage},
          .run = release};
}

}  // namespace kestrova::tool
