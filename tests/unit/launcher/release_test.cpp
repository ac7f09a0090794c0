/*
 * Checks how a launcher update is recognised, remembered and started: version text is packed into
 * a number, a signed manifest is parsed into a launcherRelease, the manifest bytes are cached on
 * disk, and the child's command line is quoted. The two fixtures sign records with their own
 * releaseSigner, and parsing is then handed that signer's keyText instead of the built-in key.
 * Refusal is reported by value, as zero, an empty string or an empty release, so the tests compare
 * results and not error codes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "core/options.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "launcher/child_command.h"
#include "launcher/release.h"
#include "links/settings.h"
#include "support/signed_release.h"
#include "support/tempdir.h"
#include "text/unicode.h"

namespace kestrova {
namespace {

using test::fakeExecutable;
using test::releaseFor;
using test::releaseSigner;

TEST(VersionNumber, PacksFourPartsAndRefusesEverythingElse) {
  struct row {
    const char* text;
    std::uint64_t number;
  };
  const row rows[] = {
      {"1.0.8.0", 281474977234944ull},
      {"0.0.0.1", 1},
      {"0.0.1.0", 65536},
      {"65535.65535.65535.65535", UINT64_MAX},
      {"0.0.0.0", 0},
      {"1.0.8", 0},
      {"1.0.8.0.0", 0},
      {"1..8.0", 0},
      {".1.0.8", 0},
      {"1.0.8.", 0},
      {"01.0.8.0", 0},
      {"1.0.08.0", 0},
      {"1.0.8.65536", 0},
      {"1.0.8.99999999999999999999", 0},
      {"+1.0.8.0", 0},
      {"-1.0.8.0", 0},
      {"1.0.8.0 ", 0},
      {" 1.0.8.0", 0},
      {"1.0. 8.0", 0},
      {"1.0.8.0\n", 0},
      {"1.0.x.0", 0},
      {"", 0},
      {"...", 0},
  };
  for (const row& r : rows) EXPECT_EQ(versionNumber(r.text), r.number) << '"' << r.text << '"';
}

TEST(VersionNumber, ComparesPartByPartNotAsText) {
  EXPECT_GT(versionNumber("1.0.10.0"), versionNumber("1.0.9.0"));
  EXPECT_GT(versionNumber("2.0.0.0"), versionNumber("1.65535.65535.65535"));
  EXPECT_LT(versionNumber("1.0.8.0"), versionNumber("1.0.8.1"));
}

TEST(VersionNumber, BuildVersionIsUsableAfterTrimming) {
  // The built-in text carries a line feed; only the trimmed text is a version.
  EXPECT_NE(runningVersionNumber(), 0u) << settings::launcherVersion;
  EXPECT_EQ(runningVersionNumber(), versionNumber(trimSpace(settings::launcherVersion)));
}

// Holds a signer, a fake executable and the release that describes it. parse uses the matching
// key, so a payload signed by signer can only be refused for its content or size.
class ReleaseRecord : public ::testing::Test {
 protected:
  releaseSigner signer;
  std::string exe = fakeExecutable("launcher 1.0.9.0");
  // Built from exe, so it must stay declared after it: members are initialised in declaration
  // order.
  launcherRelease good = releaseFor(exe, "1.0.9.0");

  launcherRelease parse(std::string_view manifest) const { return parseLauncher(manifest, signer.keyText()); }
  // Values are inserted as given, without escaping. size is text so that a row can put -4096,
  // 4096.5 or a quoted string where the number belongs.
  std::string payloadWith(const std::string& family, const std::string& version, const std::string& sha,
                          const std::string& size) const {
    return "{\"family\":\"" + family + "\",\"version\":\"" + version + "\",\"sha256\":\"" + sha +
           "\",\"size\":" + size + "}";
  }
};

TEST_F(ReleaseRecord, SignedValidRecordIsAccepted) {
  launcherRelease got = parse(signer.signRelease(good));
  EXPECT_EQ(got, good);
  EXPECT_FALSE(got.empty());
}

TEST_F(ReleaseRecord, EveryFieldRuleIsChecked) {
  const std::string sha = good.SHA256;
  struct row {
    const char* what;
    std::string payload;
    bool accepted;
  };
  // Upper case names the same digest bytes, yet such a record must be refused: only the lower-case
  // spelling is accepted.
  std::string upperSha = sha;
  for (char& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper bound is inclusive: 32 * 1024 * 1024 = 33554432 passes and 33554433 does not. Sizes
  // 1 and 33554432 are both accepted with the same digest, so parsing checks the range and not the
  // executable itself.
  const std::vector<row> rows = {
      {"largest size", payloadWith(launcherFamily, "1.0.9.0", sha, "33554432"), true},
      {"size one", payloadWith(launcherFamily, "1.0.9.0", sha, "1"), true},
      {"size over 32 MiB", payloadWith(launcherFamily, "1.0.9.0", sha, "33554433"), false},
      {"size zero", payloadWith(launcherFamily, "1.0.9.0", sha, "0"), false},
      {"negative size", payloadWith(launcherFamily, "1.0.9.0", sha, "-4096"), false},
      {"fractional size", payloadWith(launcherFamily, "1.0.9.0", sha, "4096.5"), false},
      {"size as text", payloadWith(launcherFamily, "1.0.9.0", sha, "\"4096\""), false},
      {"family in upper case", payloadWith("KESTROVA-UPDATER-WINDOWS-AMD64-V1", "1.0.9.0", sha, "4096"), false},
      {"family with a trailing space", payloadWith("kestrova-updater-windows-amd64-v1 ", "1.0.9.0", sha, "4096"),
       false},
      {"other family", payloadWith("kestrova-updater-windows-arm64-v1", "1.0.9.0", sha, "4096"), false},
      {"three-part version", payloadWith(launcherFamily, "1.0.9", sha, "4096"), false},
      {"zero version", payloadWith(launcherFamily, "0.0.0.0", sha, "4096"), false},
      {"leading zero in version", payloadWith(launcherFamily, "1.0.09.0", sha, "4096"), false},
      {"digest in upper case", payloadWith(launcherFamily, "1.0.9.0", upperSha, "4096"), false},
      {"short digest", payloadWith(launcherFamily, "1.0.9.0", sha.substr(1), "4096"), false},
      {"not an object", "[1,2,3]", false},
      {"broken JSON", "{\"family\":", false},
      {"empty payload", "", false},
  };
  for (const row& r : rows) {
    // The raw payload is signed whatever it contains, so the signature holds even for broken JSON
    // and the refusal must come from the field rules.
    launcherRelease got = parse(signer.sign(r.payload));
    EXPECT_EQ(!got.empty(), r.accepted) << r.what;
    // A refused record must come back wholly default, with no fields left over from a partial
    // parse.
    if (!r.accepted) {
      EXPECT_EQ(got, launcherRelease{}) << r.what;
    }
  }
}

TEST_F(ReleaseRecord, ReaderRulesForMemberNames) {
  // Names in any letter case, unknown members ignored, the later duplicate wins.
  std::string payload = "{\"FAMILY\":\"" + std::string(launcherFamily) + "\",\"Version\":\"1.0.2.0\",\"note\":[1]," +
                        "\"SHA256\":\"" + good.SHA256 + "\",\"Size\":4096,\"version\":\"1.0.9.0\"}";
  EXPECT_EQ(parse(signer.sign(payload)), good);
}

TEST_F(ReleaseRecord, SignatureMustBeTheTrustedKeys) {
  const std::string manifest = signer.signRelease(good);
  // A second signer stands for another key. Both directions are tried: a good manifest against the
  // wrong key, then a manifest from the wrong signer against the expected key.
  releaseSigner stranger;
  EXPECT_TRUE(parseLauncher(manifest, stranger.keyText()).empty());
  EXPECT_TRUE(parse(stranger.signRelease(good)).empty());
  // The built-in key of this build never signed a test record.
  EXPECT_TRUE(parseLauncher(manifest, options{}.verificationKey).empty());
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(parse("not json").empty());
}

TEST_F(ReleaseRecord, ManifestLimitIsCheckedBeforeVerification) {
  // White space after the envelope keeps it valid: the size alone decides.
  std::string manifest = signer.signRelease(good);
  // Guards the unsigned subtraction below, which would wrap to a huge padding length if the
  // manifest were already over the limit.
  ASSERT_LT(manifest.size(), launcherRecordLimit);
  std::string atLimit = manifest + std::string(launcherRecordLimit - manifest.size(), ' ');
  // The literal pins the limit itself; without it a changed launcherRecordLimit would move both
  // halves of the test unnoticed.
  ASSERT_EQ(atLimit.size(), 8192u);
  EXPECT_EQ(parse(atLimit), good);
  std::string overLimit = atLimit + " ";
  ASSERT_EQ(overLimit.size(), 8193u);
  EXPECT_TRUE(parse(overLimit).empty());
}

TEST(LauncherCacheFolder, NeedsAnAbsoluteLocalAppData) {
  EXPECT_EQ(launcherCacheFolder(""), "");
  EXPECT_EQ(launcherCacheFolder("AppData/Local"), "");
  EXPECT_EQ(launcherCacheFolder("."), "");
#ifdef _WIN32
  // A drive letter without a separator is relative to the current folder of that drive, so it does
  // not count as absolute.
  EXPECT_EQ(launcherCacheFolder("C:AppData"), "");
  EXPECT_EQ(launcherCacheFolder("C:\\Users\\Игрок\\AppData\\Local"),
            "C:\\Users\\Игрок\\AppData\\Local\\Kestrova\\DuskmooreLauncher");
#else
  EXPECT_EQ(launcherCacheFolder("/home/игрок/.local"), "/home/игрок/.local/Kestrova/DuskmooreLauncher");
#endif
}

// Runs against a real temporary folder whose name is the test parameter. cached and
// rememberLauncher share the path in active, which is built from cache and so has to be declared
// after it.
class ActiveRecord : public ::testing::TestWithParam<const char*> {
 protected:
  test::tempDir cache{GetParam()};
  releaseSigner signer;
  std::string exe = fakeExecutable("launcher 1.0.9.0");
  launcherRelease release = releaseFor(exe, "1.0.9.0");
  std::string manifest = signer.signRelease(release);
  std::string active = joinPath(cache.path(), activeRecordName);

  launcherRelease cached() const { return cachedLauncher(active, signer.keyText()); }
  std::string readActive() const { return cache.read(activeRecordName); }
  void writeActive(std::string_view bytes) const { cache.write(activeRecordName, bytes); }
  std::vector<std::string> names() const {
    // The listing includes whatever rememberLauncher leaves behind, which lets the tests compare
    // the folder's full content with the single expected name.
    auto listed = platform::listDir(cache.path());
    EXPECT_FALSE(listed.err);
    return listed.value;
  }
};

TEST_P(ActiveRecord, RememberedBytesAreReadBackAndReplaced) {
  EXPECT_TRUE(cached().empty());  // missing
  rememberLauncher(cache.path(), active, manifest);
  EXPECT_EQ(readActive(), manifest);
  EXPECT_EQ(cached(), release);

  launcherRelease newer = releaseFor(fakeExecutable("launcher 1.0.10.0"), "1.0.10.0");
  std::string newerManifest = signer.signRelease(newer);
  // The second call finds a record already in place, so this covers replacement and not just
  // creation.
  rememberLauncher(cache.path(), active, newerManifest);
  EXPECT_EQ(readActive(), newerManifest);
  EXPECT_EQ(cached(), newer);
  // No commit folder stays behind.
  EXPECT_EQ(names(), std::vector<std::string>{activeRecordName});
}

TEST_P(ActiveRecord, DamagedOrOversizedCopyIsNotAccepted) {
  std::string damaged = manifest;
  // Picks a letter that differs from the one present, so the middle byte is sure to change: 'A'
  // becomes 'B', anything else becomes 'A'.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  writeActive(damaged);
  EXPECT_TRUE(cached().empty());

  // Padding brings the file to 8193 bytes, one over the limit. The next write stops at exactly
  // 8192 and is accepted, so the size rule also holds when reading from disk.
  writeActive(manifest + std::string(launcherRecordLimit + 1 - manifest.size(), ' '));
  EXPECT_TRUE(cached().empty());
  writeActive(manifest + std::string(launcherRecordLimit - manifest.size(), ' '));
  EXPECT_EQ(cached(), release);
}

TEST_P(ActiveRecord, FolderInPlaceOfTheRecordIsRefusedAndKept) {
  ASSERT_FALSE(platform::makeDir(active));
  EXPECT_TRUE(cached().empty());
  // The result is judged by the disk alone: the folder must still be there and no temporary entry
  // may remain beside it.
  rememberLauncher(cache.path(), active, manifest);
  auto info = platform::lstatEntry(active);
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value.kind, platform::entryKind::directory);
  EXPECT_EQ(names(), std::vector<std::string>{activeRecordName});
}

TEST_P(ActiveRecord, MissingCacheFolderLeavesNothing) {
  std::string absent = joinPath(cache.path(), "нет");
  // The parent folder does not exist, and remembering a record must not create it.
  rememberLauncher(absent, joinPath(absent, activeRecordName), manifest);
  EXPECT_FALSE(cache.exists("нет"));
}

#ifndef _WIN32
// Links to files cannot be seen under Wine; they are checked natively.
TEST_P(ActiveRecord, LinkedRecordIsRefusedAndNeverWrittenThrough) {
  cache.write("real.json", manifest);
  ASSERT_TRUE(cache.link(activeRecordName, cache.at("real.json")));
  EXPECT_TRUE(cached().empty());

  launcherRelease newer = releaseFor(fakeExecutable("launcher 1.0.10.0"), "1.0.10.0");
  // The write must neither follow the link into real.json nor replace the link with a file, so
  // both the target's bytes and the entry kind are checked.
  rememberLauncher(cache.path(), active, signer.signRelease(newer));
  EXPECT_EQ(cache.read("real.json"), manifest);
  auto info = platform::lstatEntry(active);
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value.kind, platform::entryKind::link);
}
#endif

TEST_P(ActiveRecord, RecordBehindLinkedFolderIsRefused) {
  cache.write("real/active.json", manifest);
  ASSERT_TRUE(cache.link("linked", cache.at("real")));
  // The direct path proves that the file is valid, which leaves the linked folder as the only
  // reason for the refusal below.
  EXPECT_EQ(cachedLauncher(cache.at("real/active.json"), signer.keyText()), release);
  EXPECT_TRUE(cachedLauncher(cache.at("linked/active.json"), signer.keyText()).empty());
}

// The whole ActiveRecord suite runs once per name; the second has a space and Cyrillic letters to
// exercise path conversion.
INSTANTIATE_TEST_SUITE_P(Paths, ActiveRecord, ::testing::Values("cache", "Кэш лаунчера"));

TEST(ChildCommandLine, QuotesEveryArgumentSoItComesBackWhole) {
  struct row {
    const char* argument;
    const char* quoted;
  };
  const row rows[] = {
      {"C:\\Games\\Kestrova", "\"C:\\Games\\Kestrova\""},
      {"C:\\Игры\\Kestrova Duskmoore", "\"C:\\Игры\\Kestrova Duskmoore\""},
      {"C:\\", "\"C:\\\\\""},
      {"C:\\a\\\\", "\"C:\\a\\\\\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"", "\"\""},
  };
  for (const row& r : rows) EXPECT_EQ(quoteArgument(r.argument), r.quoted) << r.argument;
  EXPECT_EQ(childCommandLine("C:\\Cache\\ab.exe", "D:\\Game"),
            "\"C:\\Cache\\ab.exe\" --kestrova-launcher-child \"D:\\Game\"");

#ifdef _WIN32
  // The system's own parser gives back exactly three arguments.
  for (const row& r : rows) {
    // Coming back, an empty argument would have length zero, which WideCharToMultiByte refuses;
    // the table check above still covers its quoting.
    if (*r.argument == '\0') continue;
    // The flag is 25 ASCII characters, so copying them one by one into wchar_t is a correct
    // conversion. A change in its length must be repeated here.
    std::wstring line = L"x.exe " + std::wstring(launcherChildFlag, launcherChildFlag + 25) + L" ";
    std::string quoted = quoteArgument(r.argument);
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the number of wide characters to allocate.
    int n = MultiByteToWideChar(CP_UTF8, 0, quoted.data(), static_cast<int>(quoted.size()), nullptr, 0);
    std::wstring wq(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, quoted.data(), static_cast<int>(quoted.size()), wq.data(), n);
    line += wq;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3) << r.argument;
    // Copied before LocalFree, because the pointers and the strings of argv live in one block.
    std::wstring back = argv[2];
    LocalFree(argv);
    int m = WideCharToMultiByte(CP_UTF8, 0, back.data(), static_cast<int>(back.size()), nullptr, 0, nullptr, nullptr);
    std::string narrowBack(static_cast<std::size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, back.data(), static_cast<int>(back.size()), narrowBack.data(), m, nullptr,
                        nullptr);
    EXPECT_EQ(narrowBack, r.argument);
  }
#endif
}

}  // namespace
}  // namespace kestrova
