// Downloading a launcher build into the cache and verifying a staged build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/messages.h"
#include "selfupdate_fixture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Tests stageLauncher, which downloads a build into the cache, and verifiedLauncher, which accepts
// a staged file only if it matches its release. SetUp publishes one build and works out its target
// path; a test then scripts both servers through onBoth and runs stageWatched, which also records
// the disk operations reported through the faults hook. The tests check the error, the staged
// bytes and what else is left in the cache. Later ones cover a download that is cut off and
// resumed, and targets that are links or folders.
class Staging : public test::selfUpdateSite {
 protected:
  const std::string version = "1.0.9.0";
  // Initialised from version, so it has to stay declared after it.
  const launcherRelease release = releaseOf(version);
  std::string target;
  std::vector<std::string> diskChanges;

  void SetUp() override {
    selfUpdateSite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before anything more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    publishBuild(version);
    ASSERT_FALSE(platform::makeDirAll(cache));
    target = stagedPath(version);
  }
  // Scripts a build path on both servers.
  template <class F>
  void onBoth(F&& script) {
    // Both servers need the script: with only one of them failing, the intact build could still
    // come from the other.
    script(*cdn, "/" + launcherDownloadName(version));
    script(*origin, "/downloads/" + launcherDownloadName(version));
  }
  // Clears the list first, so diskChanges describes this one call. The target is read at the time
  // of the call, which lets a test point it elsewhere beforehand.
  error stageWatched(const context& ctx = context::background()) {
    diskChanges.clear();
    options watched = trust;
    watched.faults = [this](const char* operation, const std::string& path) {
      diskChanges.push_back(std::string(operation) + " " + path);
    };
    return stageLauncher(ctx, downloadsBase(), cache, target, release, watched);
  }
};

// ASSERT_FALSE on the returned error means success. The non-empty diskChanges also shows that the
// hook reports operations, which the empty list expected in the next test relies on.
TEST_F(Staging, BuildIsDownloadedVerifiedAndRenamedIntoPlace) {
  ASSERT_FALSE(stageWatched());
  EXPECT_EQ(stagedBytes(version), build(version));
  EXPECT_FALSE(diskChanges.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(verifiedLauncher(target, release).has_value());

  // An altered staged file is replaced by the next staging.
  stage(version, altered(version));
  ASSERT_FALSE(stageWatched());
  EXPECT_EQ(stagedBytes(version), build(version));
}

TEST_F(Staging, WrongDeclaredLengthIsRefusedBeforeAnythingIsWritten) {
  const std::string exact = build(version);
  // With a build of 5000 bytes, the bodies are 5001 and 4999 bytes long.
  for (const std::string& body : {exact + "x", exact.substr(0, exact.size() - 1)}) {
    onBoth([&](test::testServer& s, const std::string& path) { s.serveBody(path, body); });
    error err = stageWatched();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "launcher size mismatch");
    EXPECT_EQ(diskChanges, std::vector<std::string>{}) << body.size();
    EXPECT_FALSE(appData.exists("Kestrova/DuskmooreLauncher/" + stagedLauncherName(release)));
  }
}

TEST_F(Staging, FailuresLeaveTheStagedFileAsItWas) {
  const std::string exact = build(version);
  struct row {
    const char* what;
    // Called once for each server, with the path that the build has there.
    std::function<void(test::testServer&, const std::string&)> script;
    std::string message;  // expected text, or empty to only require a failure
  };
  const std::vector<row> rows = {
      {"one byte too many", [](test::testServer& s, const std::string& p) { s.sendExtra(p, 1); },
       "launcher size mismatch"},
      {"right length, wrong bytes",
       [&](test::testServer& s, const std::string& p) { s.serveBody(p, altered(version)); },
       "неверный SHA-256: download.tmp"},
      {"body cut short with the full length declared",
       [&](test::testServer& s, const std::string& p) {
         s.serveBody(p, exact.substr(0, exact.size() / 2), static_cast<std::int64_t>(exact.size()));
       },
       ""},
      // Each try resumes where the last one was cut: 100 bytes a try, from
      // either host, cannot make up the 5000 of the build within the tries
      // (1000 could, whenever no reset lost bytes in flight).
      {"connection reset inside the body", [](test::testServer& s, const std::string& p) { s.resetAfter(p, 100); },
       ""},
      {"not found", [](test::testServer& s, const std::string& p) { s.answerStatus(p, 404); },
       "сервер обновлений недоступен: HTTP 404"},
  };
  // The old file differs from the real build by one byte, so both a replaced and a deleted file
  // would show in the comparison after the failure.
  const std::string before = altered(version);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    stage(version, before);
    onBoth([&](test::testServer& s, const std::string& path) {
      // Removes the previous row's script before the new one is set, so that each row fails for
      // its own reason.
      s.clear(path);
      r.script(s, path);
    });
    error err = stageWatched();
    ASSERT_TRUE(err);
    if (!r.message.empty()) {
      EXPECT_EQ(err.message(), r.message);
    }
    EXPECT_EQ(stagedBytes(version), before);
    // The folder of partial builds is not counted as a leftover, so a cut download may keep its
    // bytes there.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Staging, NetworkFailuresAreServerUnavailable) {
  onBoth([](test::testServer& s, const std::string& p) { s.resetAfter(p, 1000); });
  error err = stageWatched();
  EXPECT_TRUE(is(err, errServerUnavailable)) << err.message();
}

TEST_F(Staging, StalledDownloadEndsWithItsContext) {
  onBoth([](test::testServer& s, const std::string& p) { s.stallAfter(p, 100); });
  // The server goes silent after 100 bytes, so it is this limit that ends the staging.
  cancelableContext limited = withTimeout(context::background(), 500ms);
  error err = stageWatched(limited.ctx);
  limited.cancel();
  ASSERT_TRUE(err);
  EXPECT_FALSE(appData.exists("Kestrova/DuskmooreLauncher/" + stagedLauncherName(release)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A build that does not arrive within the deadline is kept in the cache and
// completed at a later start with a Range request, so a slow link gets the
// new launcher in the end.
TEST_F(Staging, SlowBuildCompletesOverSeveralStarts) {
  const std::string exact = build(version);
  // Stops at 2000 of the 5000 bytes, so the first start can only get part of the build.
  onBoth([](test::testServer& s, const std::string& p) { s.stallAfter(p, 2000); });
  cancelableContext limited = withTimeout(context::background(), 700ms);
  ASSERT_TRUE(stageWatched(limited.ctx));
  limited.cancel();
  // The partial is named after the digest of the release, which ties the kept bytes to exactly
  // this build.
  const std::string partial = joinPath(joinPath(cache, partialFolderName), release.SHA256);
  auto kept = platform::lstatEntry(partial);
  ASSERT_FALSE(kept.err);
  // How much reached the disk before the deadline depends on timing, so only a non-empty partial
  // is required, and the size found here is used to check the Range header.
  EXPECT_GT(kept.value.size, 0);
  EXPECT_FALSE(appData.exists("Kestrova/DuskmooreLauncher/" + stagedLauncherName(release)));

  // With the stall removed, the servers deliver the build normally to the second start.
  onBoth([](test::testServer& s, const std::string& p) { s.clear(p); });
  ASSERT_FALSE(stageWatched());
  EXPECT_EQ(stagedBytes(version), exact);
  const auto heads = cdn->requestHeads("/" + launcherDownloadName(version));
  ASSERT_FALSE(heads.empty());
  // The last request has to continue at the first missing byte: if 2000 bytes were kept, it
  // contains "Range: bytes=2000-".
  EXPECT_NE(heads.back().find("Range: bytes=" + std::to_string(kept.value.size) + "-"), std::string::npos)
      << heads.back();
  EXPECT_TRUE(platform::isNotFound(platform::lstatEntry(partial).err)) << "the partial became the staged build";
}

// The cache's partial builds are worked by handle like the client's store:
// a second name of a file elsewhere, planted as the partial, is removed by
// its name and the build fetched whole, never appended to.
TEST_F(Staging, APlantedPartialBuildIsNeverAppendedTo) {
  const std::string exact = build(version);
  // Outside the cache, on its file system (a second name cannot cross one).
  const std::string prefix = exact.substr(0, exact.size() / 2);
  appData.write("чужая папка/ценное.bin", prefix);
  ASSERT_TRUE(appData.hardLink("Kestrova/DuskmooreLauncher/" + std::string(partialFolderName) + "/" + release.SHA256,
                               appData.at("чужая папка/ценное.bin")));
  ASSERT_FALSE(stageWatched());
  EXPECT_EQ(stagedBytes(version), exact);
  EXPECT_EQ(appData.read("чужая папка/ценное.bin"), prefix);
  const auto heads = cdn->requestHeads("/" + launcherDownloadName(version));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads.front().find("Range:"), std::string::npos) << heads.front();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Staging, TargetBehindALinkIsNotWritten) {
  test::tempDir elsewhere{"чужая папка"};
  ASSERT_TRUE(appData.link("Kestrova/linked", elsewhere.path()));
  // Only the target moves behind the link; the cache folder stays the real one. The file name is
  // the correct one, so the link is what sets this target apart.
  target = joinPath(appData.at("Kestrova/linked"), stagedLauncherName(release));
  EXPECT_TRUE(stageWatched());
  // Looks in the real folder, where a write through the link would have ended up.
  EXPECT_FALSE(elsewhere.exists(stagedLauncherName(release)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Staging, VerifiedOnlyWhenSizeAndDigestMatchExactly) {
  const std::string exact = build(version);
  struct row {
    const char* what;
    std::string bytes;
    bool verified;
  };
  const std::vector<row> rows = {
      {"intact", exact, true},
      {"one byte changed", altered(version), false},
      {"one byte longer", exact + "x", false},
      {"one byte shorter", exact.substr(0, exact.size() - 1), false},
      {"empty", "", false},
  };
  for (const row& r : rows) {
    stage(version, r.bytes);
    EXPECT_EQ(verifiedLauncher(target, release).has_value(), r.verified) << r.what;
  }
  // The cases below reuse one path, so each has to free the name for the next: the file goes
  // before the folder is made, and the folder before the link.
  ASSERT_FALSE(platform::removeFile(target));
  EXPECT_FALSE(verifiedLauncher(target, release).has_value()) << "missing";
  ASSERT_FALSE(platform::makeDir(target));
  EXPECT_FALSE(verifiedLauncher(target, release).has_value()) << "a folder";
  ASSERT_FALSE(platform::removeDir(target));

#ifndef _WIN32
  // A link to an intact build is not the build (file links are invisible
  // under Wine, so this is checked natively).
  appData.write("intact.exe", exact);
  // The bytes behind the link are the correct ones, so checking size and digest alone would accept
  // it; the refusal has to come from the entry being a link.
  ASSERT_TRUE(appData.link("Kestrova/DuskmooreLauncher/" + stagedLauncherName(release), appData.at("intact.exe")));
  EXPECT_FALSE(verifiedLauncher(target, release).has_value()) << "a link";
#endif
}

}  // namespace
}  // namespace kestrova
