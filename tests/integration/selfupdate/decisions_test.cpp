// Which launcher runs: the offer, the running build and the cached release,
// with a fake starter standing in for the child process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "launcher/handover.h"
#include "selfupdate_fixture.h"

namespace kestrova {
namespace {

enum class file { none, intact, altered };

// One row of the table. Rows are brace-initialised by position, so a field added or moved here
// shifts the meaning of each row below.
struct decision {
  const char* what;
  // Server: the offered version ("" for no manifest) and whether builds can
  // be downloaded.
  std::string offered;
  // False makes both servers answer 404 for the builds of both versions; the manifest itself is
  // still served, so the offer is seen and only the download fails.
  bool buildsServed;
  // Cache: the remembered version ("" for no active.json) and the state of
  // the staged builds of the offered and the remembered version.
  std::string cached;
  // When both versions are the same release there is just one staged file; this field then decides
  // its state unless it is none, in which case cachedStaged does.
  file offeredStaged;
  file cachedStaged;
  // The starter's answers, in call order (true: the child took over).
  std::vector<bool> answers;
  // Expected: the result, the versions started in order, the build
  // requests (CDN and origin together), and the version active.json names
  // afterwards ("" for none).
  bool handedOver;
  std::vector<std::string> started;
  // A build missing on both servers counts 2, one request to the CDN and one to the origin.
  int downloads;
  std::string activeAfter;
};

class Decisions : public test::selfUpdateSite {
 protected:
  // Maps a started path back to its version by comparing it with the staged path of each version
  // in the table. Any other path gives "?", which matches no expected list and so fails the row.
  std::string versionAt(const std::string& path) const {
    for (const char* v : {"1.0.7.0", "1.0.8.0", "1.0.8.5", "1.0.9.0", "1.0.10.0"}) {
      if (path == stagedPath(v)) return v;
    }
    return "?";
  }

  // Builds a row's starting state. The server files are written before the 404 answers are
  // scripted over them, and the staged files come last.
  void prepare(const decision& d) {
    if (!d.offered.empty()) offer(d.offered);
    if (!d.cached.empty()) {
      remember(d.cached);
      // The cached version's build is on the servers too, so a row that expects 0 downloads shows
      // that none was attempted, not that none was available.
      publishBuild(d.cached);
    }
    if (!d.buildsServed) {
      for (const std::string& v : {d.offered, d.cached}) {
        if (!v.empty()) origin->answerStatus("/downloads/" + launcherDownloadName(v), 404);
        if (!v.empty()) cdn->answerStatus("/" + launcherDownloadName(v), 404);
      }
    }
    auto place = [&](const std::string& version, file state) {
      if (version.empty() || state == file::none) return;
      stage(version, state == file::intact ? build(version) : altered(version));
    };
    place(d.offered, d.offeredStaged);
    // When both name the same release, one staged file stands for both.
    if (d.cached != d.offered || d.offeredStaged == file::none) place(d.cached, d.cachedStaged);
  }
};

TEST_F(Decisions, Table) {
  const std::vector<decision> rows = {
      {"nothing offered, nothing cached", "", true, "", file::none, file::none, {}, false, {}, 0, ""},
      {"offer equal to the running build", "1.0.8.0", true, "", file::none, file::none, {}, false, {}, 0, ""},
      {"offer older than the running build", "1.0.7.0", true, "", file::none, file::none, {}, false, {}, 0, ""},
      {"newer offer, not staged: downloaded and started", "1.0.9.0", true, "", file::none, file::none, {true}, true,
       {"1.0.9.0"}, 1, "1.0.9.0"},
      {"newer offer already staged: started without a download", "1.0.9.0", true, "", file::intact, file::none,
       {true}, true, {"1.0.9.0"}, 0, "1.0.9.0"},
      {"newer offer staged but altered: downloaded again", "1.0.9.0", true, "", file::altered, file::none, {true},
       true, {"1.0.9.0"}, 1, "1.0.9.0"},
      {"newer offer, download fails on both servers", "1.0.9.0", false, "", file::none, file::none, {}, false, {}, 2,
       ""},
      {"newer offer, child does not confirm: not remembered", "1.0.9.0", true, "", file::none, file::none, {false},
       false, {"1.0.9.0"}, 1, ""},
      {"cached newer, intact, nothing offered", "", true, "1.0.9.0", file::none, file::intact, {true}, true,
       {"1.0.9.0"}, 0, "1.0.9.0"},
      {"cached newer, altered, nothing offered: never downloaded", "", true, "1.0.9.0", file::none, file::altered, {},
       false, {}, 0, "1.0.9.0"},
      {"cached newer, missing, offered exactly: downloaded again", "1.0.9.0", true, "1.0.9.0", file::none,
       file::none, {true}, true, {"1.0.9.0"}, 1, "1.0.9.0"},
      {"cached newer, intact, offered exactly: no download", "1.0.9.0", true, "1.0.9.0", file::none, file::intact,
       {true}, true, {"1.0.9.0"}, 0, "1.0.9.0"},
      {"cached newer, missing, another version offered: no download", "1.0.8.5", true, "1.0.9.0", file::none,
       file::none, {}, false, {}, 0, "1.0.9.0"},
      {"cached newer, altered, offer older than the running build", "1.0.7.0", true, "1.0.9.0", file::none,
       file::altered, {}, false, {}, 0, "1.0.9.0"},
      {"cached not newer than the running build", "", true, "1.0.8.0", file::none, file::intact, {}, false, {}, 0,
       "1.0.8.0"},
      {"offer newer than the cache refused, then the cache is started", "1.0.10.0", true, "1.0.9.0", file::none,
       file::intact, {false, true}, true, {"1.0.10.0", "1.0.9.0"}, 1, "1.0.9.0"},
      {"offer newer than the cache cannot be fetched; altered cache is not", "1.0.10.0", false, "1.0.9.0",
       file::none, file::altered, {}, false, {}, 2, "1.0.9.0"},
      {"offer newer than the cache taken over: it is remembered", "1.0.10.0", true, "1.0.9.0", file::none,
       file::intact, {true}, true, {"1.0.10.0"}, 1, "1.0.10.0"},
  };
  for (const decision& d : rows) {
    SCOPED_TRACE(d.what);
    // A fresh site and cache per row.
    (void)platform::removeAll(cache);
    (void)platform::removeAll(site.at("downloads"));
    // The site folder was just removed with its manifest and builds, so it has to exist again
    // before a row without an offer asks the servers for one.
    site.mkdir("downloads/duskmoore-update");
    for (const char* v : {"1.0.7.0", "1.0.8.0", "1.0.8.5", "1.0.9.0", "1.0.10.0"}) {
      // Drops the 404 answers of an earlier row, which would otherwise hide the builds that this
      // row publishes.
      origin->clear("/downloads/" + launcherDownloadName(v));
      cdn->clear("/" + launcherDownloadName(v));
    }
    // Requests are measured as a difference from this point, so those made by earlier rows do not
    // count toward this one. The sum covers each version the table uses.
    const int downloadsBefore = buildRequests("1.0.7.0") + buildRequests("1.0.8.0") + buildRequests("1.0.8.5") +
                                buildRequests("1.0.9.0") + buildRequests("1.0.10.0");
    prepare(d);

    std::vector<std::string> started;
    std::size_t call = 0;
    auto starter = [&](const std::string& executable) {
      const std::string version = versionAt(executable);
      started.push_back(version);
      // What is started is exactly the signed build.
      EXPECT_EQ(sha256Hex(stagedBytes(version)), releaseOf(version).SHA256) << version;
      // A start beyond the listed answers is refused, and its version is already in the started
      // list, so an unexpected start fails the comparison below instead of reading past the
      // vector.
      return call < d.answers.size() ? d.answers[call++] : false;
    };
    const bool handedOver = tryLauncher(context::background(), downloadsBase(), cache, starter, trust);

    EXPECT_EQ(handedOver, d.handedOver);
    EXPECT_EQ(started, d.started);
    const int downloads = buildRequests("1.0.7.0") + buildRequests("1.0.8.0") + buildRequests("1.0.8.5") +
                          buildRequests("1.0.9.0") + buildRequests("1.0.10.0") - downloadsBefore;
    EXPECT_EQ(downloads, d.downloads);
    // Compares the whole record, not just its version, with a manifest signed anew here; this
    // needs signing the same release twice to give the same text.
    EXPECT_EQ(active(), d.activeAfter.empty() ? "" : manifestOf(d.activeAfter));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A download that was made replaced whatever was staged before.
    if (d.downloads > 0 && d.buildsServed) {
      EXPECT_EQ(stagedBytes(d.offered), build(d.offered));
    }
  }
}

TEST_F(Decisions, BuildsComeFromTheCdnAndTheRecordFromTheOrigin) {
  offer("1.0.9.0");
  auto starter = [](const std::string&) { return true; };
  ASSERT_TRUE(tryLauncher(context::background(), downloadsBase(), cache, starter, trust));
  EXPECT_EQ(cdn->count("/" + launcherDownloadName("1.0.9.0")), 1);
  EXPECT_EQ(origin->count("/downloads/" + launcherDownloadName("1.0.9.0")), 0);
  EXPECT_EQ(offerRequests(), 1);
  EXPECT_EQ(cdn->count("/duskmoore-update/launcher-manifest.json"), 0);
}

TEST_F(Decisions, RecordsThatAreNotTrustedAreNoOffer) {
  offer("1.0.9.0");
  remember("1.0.9.0");
  stage("1.0.9.0", build("1.0.9.0"));
  int starts = 0;
  // The comma expression counts the start and then answers true, so a wrongly started build would
  // also turn the result to true.
  auto starter = [&](const std::string&) { return ++starts, true; };
  // Signed by someone else: neither the offer nor the cached copy counts.
  options stranger = trust;
  // The offer, the record and the staged build are all valid for the fixture's own signer, so the
  // key is the only thing that can cause the refusal.
  stranger.verificationKey = test::releaseSigner().keyText();
  EXPECT_FALSE(tryLauncher(context::background(), downloadsBase(), cache, starter, stranger));
  EXPECT_EQ(starts, 0);

  // An oversized record is refused as well.
  site.write("downloads/duskmoore-update/launcher-manifest.json",
             manifestOf("1.0.10.0") + std::string(launcherRecordLimit, ' '));
  // With the build available, the 0 requests expected below show that the record is refused before
  // any download is tried.
  publishBuild("1.0.10.0");
  ASSERT_FALSE(platform::removeFile(joinPath(cache, activeRecordName)));
  EXPECT_FALSE(tryLauncher(context::background(), downloadsBase(), cache, starter, trust));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(buildRequests("1.0.10.0"), 0);
}

TEST_F(Decisions, NoCheckWithoutAUsableVersionOrCacheFolder) {
  offer("1.0.9.0");
  int starts = 0;
  auto starter = [&](const std::string&) { return ++starts, true; };
  // Empty, three parts instead of four, all zeros, and a leading letter: with none of these as the
  // running version may anything be started.
  for (const char* version : {"", "1.0.8", "0.0.0.0", "v1.0.8.0"}) {
    options broken = trust;
    broken.launcherVersion = version;
    EXPECT_FALSE(tryLauncher(context::background(), downloadsBase(), cache, starter, broken)) << version;
  }
  // A relative cache folder is refused.
  EXPECT_FALSE(tryLauncher(context::background(), downloadsBase(), "Kestrova/DuskmooreLauncher", starter, trust));
  // A cache folder reached through a link.
  ASSERT_TRUE(appData.link("linked", appData.path()));
  EXPECT_FALSE(tryLauncher(context::background(), downloadsBase(), appData.at("linked/Kestrova/DuskmooreLauncher"),
                           starter, trust));
  EXPECT_EQ(starts, 0);
  // Not even the manifest is requested, so the version and the cache folder are checked before any
  // network access.
  EXPECT_EQ(origin->totalCount() + cdn->totalCount(), 0);
}

TEST_F(Decisions, UnreachableServerStillStartsAnIntactCachedRelease) {
  remember("1.0.9.0");
  stage("1.0.9.0", build("1.0.9.0"));
  // Stopped before the call, so neither the offer nor a build can be fetched and the cache alone
  // decides. TearDown stops both servers again, so stop has to bear a second call.
  origin->stop();
  cdn->stop();
  std::vector<std::string> started;
  auto starter = [&](const std::string& executable) {
    started.push_back(executable);
    return true;
  };
  EXPECT_TRUE(tryLauncher(context::background(), downloadsBase(), cache, starter, trust));
  EXPECT_EQ(started, std::vector<std::string>{stagedPath("1.0.9.0")});
  EXPECT_EQ(active(), manifestOf("1.0.9.0"));
}

#ifdef _WIN32
TEST_F(Decisions, StartedBuildCannotBeChangedWhileItStarts) {
  offer("1.0.9.0");
  bool locked = false;
  auto starter = [&](const std::string& executable) {
    // Held with read sharing only: no writer, no rename, no delete.
    locked = static_cast<bool>(platform::probeExclusive(executable)) &&
             static_cast<bool>(platform::renameReplace(executable, executable + ".moved"));
    return true;
  };
  ASSERT_TRUE(tryLauncher(context::background(), downloadsBase(), cache, starter, trust));
  // The flag starts as false, so this also fails if the starter was never called.
  EXPECT_TRUE(locked);
  EXPECT_EQ(stagedBytes("1.0.9.0"), build("1.0.9.0"));
}
#endif

}  // namespace
}  // namespace kestrova
