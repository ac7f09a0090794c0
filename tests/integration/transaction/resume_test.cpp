// Downloads on a network that misbehaves: resuming kept partials with Range,
// retries, the CDN falling back to the origin, the time limits of the
// transport, and several objects at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/sha256.h"
#include "core/client_rules.h"
#include "platform/http.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "served_fixture.h"
#include "support/client_fixture.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/run.h"
#include "update/stage.h"
#include "update/verified.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::requiredFiles;
using test::testServer;
using test::updateServer;

// Bytes whose every position differs, so a lost, repeated or shifted chunk
// changes the digest.
std::string pattern(std::size_t size, int salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7919 + salt) & 0xFF);
  return out;
}

struct resume : test::stagingFixture {
  const std::string big = pattern(600 * 1000 + 17, 1);
  const std::string path = "SysTextures/большой.utx";

  void SetUp() override {
    stagingFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    patch.files = requiredFiles("r");
    patch.files.push_back({path, big});
    plan.Envelope = server.publish(key, patch);
    plan.Changes = {create(path, big)};
  }

  // Each preparation starts from a fresh record, as a new run does.
  result<std::string> prepare(const context& ctx = context::background(),
                              const std::function<void(const updateProgress&)>& watch = {}) {
    record = {};
    record.Phase = "scan";
    calls.clear();
    return stagingFixture::prepare(ctx, watch);
  }

  // Short bounds for the rest of the test, so a silent server costs a
  // second, not 15-30 s.
  void shortLimits() {
    httpTimeLimits& t = opts.http.limits;
    t.connect = 1500ms;
    t.firstByte = 1500ms;
    t.lowSpeedTime = 1500ms;
    t.lowSpeedBytes = 1024;
  }

  std::string partial(const std::string& content) const {
    return partialPath(partialFolder(client.root()), sha256Hex(content));
  }
  // The big object's entry in the store, relative to the root.
  std::string storeEntry() const {
    return std::string(stateFolderName) + "/" + partialFolderName + "/" + sha256Hex(big);
  }
  std::string cdnPath() const { return updateServer::cdnObject(big); }
  std::string originPath() const { return updateServer::originObject(big); }
  std::int64_t sent() { return server.cdn().bytesSent(cdnPath()) + server.origin().bytesSent(originPath()); }
  // The Range of each request for the object, on both hosts in turn ("" for none).
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& heads : {server.cdn().requestHeads(cdnPath()), server.origin().requestHeads(originPath())}) {
      for (const std::string& head : heads) {
        std::size_t at = head.find("Range: ");
        out.push_back(at == std::string::npos ? "" : head.substr(at + 7, head.find("\r\n", at) - at - 7));
      }
    }
    return out;
  }
  void expectStaged(const result<std::string>& pending) {
    ASSERT_FALSE(pending.err) << pending.err.message();
    EXPECT_EQ(test::readFile(stageFile(pending.value, 0)), big);
    EXPECT_FALSE(test::exists(partial(big))) << "the complete object left the store";
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().Received, static_cast<std::int64_t>(big.size()));
    std::int64_t last = 0;
    for (const updateProgress& p : calls) {
      EXPECT_GE(p.Received, last) << "the bar never goes back";
      last = p.Received;
    }
  }
};

// Cancel half way, then try again: only the rest is fetched, with a Range
// request, and the bytes already on disk count as received at once.
TEST_F(resume, CancelHalfWayThenAgainFetchesTheRest) {
  server.cdn().dripAfter(cdnPath(), 300000, 50);
  // The bytes of the dripping chunk are reported once the speed floor gives
  // up on it (progress counts whole chunks): a short floor window makes that
  // seconds, not a minute.
  opts.http.limits.lowSpeedTime = 1500ms;
  auto run = withCancel(context::background());
  auto first = prepare(run.ctx, [&](const updateProgress& p) {
    if (p.Received >= 300000) run.cancel();
  });
  ASSERT_TRUE(is(first.err, errCanceled)) << first.err.message();
  EXPECT_TRUE(client.entriesStartingWith(workFolderPrefix).empty());
  const std::int64_t kept = platform::lstatEntry(partial(big)).value.size;
  EXPECT_GE(kept, 300000);
  EXPECT_LT(kept, static_cast<std::int64_t>(big.size()));

  server.cdn().clear(cdnPath());
  auto second = prepare();
  expectStaged(second);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  // Every byte sent once, but for what was in flight at the cancel.
  EXPECT_LE(sent(), static_cast<std::int64_t>(big.size()) + 64);
  // The kept bytes come first, as resumed; the speed leaves them out.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].Received, kept);
  EXPECT_EQ(calls.back().Resumed, kept);
}

// A connection dropped part way is resumed within the run, on the CDN's
// failure from the origin, on the origin's own from the origin again. (A
// reset may lose what was still in flight, so each new range starts at or
// before the byte the server had sent.)
TEST_F(resume, DroppedConnectionsResumeFromTheByteReached) {
  for (bool cdnDrops : {true, false}) {
    SCOPED_TRACE(cdnDrops ? "the CDN drops: the origin sends the rest" : "the origin drops every 250000 bytes");
    if (cdnDrops) {
      server.cdn().resetAfter(cdnPath(), 250000);
    } else {
      server.cdn().answerStatus(cdnPath(), 404);
      server.origin().resetAfter(originPath(), 250000);
    }
    // A reset may also lose every byte still in flight (under Wine the
    // transport then hands none of them over): such a run resumes nothing, so
    // the case runs again, at most three times, until a try got some bytes.
    std::int64_t last = 0;
    for (int attempt = 0; attempt < 3 && last == 0; ++attempt) {
      const auto before = ranges().size();
      auto pending = prepare();
      expectStaged(pending);
      auto asked = ranges();
      asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
      if (!cdnDrops) asked.erase(asked.begin());  // the CDN's 404
      ASSERT_GE(asked.size(), cdnDrops ? 2u : 3u);
      EXPECT_EQ(asked.front(), "");
      for (std::size_t i = 1; i < asked.size(); ++i) {
        // A try whose bytes were all lost asks again from the same byte:
        // without a range while nothing is kept.
        std::int64_t from = 0;
        if (!asked[i].empty()) {
          ASSERT_TRUE(asked[i].starts_with("bytes=") && asked[i].ends_with("-")) << asked[i];
          from = std::stoll(asked[i].substr(6));
        }
        EXPECT_GE(from, last) << "each try goes on from where the last one ended";
        EXPECT_LE(from - last, 250000);
        last = from;
      }
      ASSERT_FALSE(platform::removeAll(pending.value));
    }
    EXPECT_GT(last, 0) << "the tries got further into the object";
    server.cdn().clear(cdnPath());
    server.origin().clear(originPath());
  }
}

// What a kept partial meets on the next try: a server that ignores Range, a
// Content-Range that does not fit, a prefix altered on disk, a partial that
// is already the whole object. The final digest decides each time.
TEST_F(resume, KeptPartialsAreCheckedBeforeTheyAreTrusted) {
  struct keptCase {
    const char* name;
    std::string kept;
    std::function<void(resume&)> serve;
    int requests;
  };
  std::string altered = big.substr(0, 200000);
  altered[1000] ^= 0x20;
  const std::vector<keptCase> cases = {
      {"Range ignored: the whole body from zero", big.substr(0, 200000),
       [](resume& t) { t.server.cdn().answerRange(t.cdnPath(), testServer::rangeAnswer::ignore); }, 1},
      {"a wrong Content-Range: again from zero, without Range", big.substr(0, 200000),
       [](resume& t) { t.server.cdn().answerRange(t.cdnPath(), testServer::rangeAnswer::wrong); }, 2},
      {"an altered prefix fails the digest: deleted, fetched once more whole", altered, [](resume&) {}, 2},
      {"the whole object already kept: nothing fetched", big, [](resume&) {}, 0},
  };
  for (const keptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(makePartialFolder(client.root()));
    test::writeFile(partial(big), c.kept);
    c.serve(*this);
    const int before = server.cdn().count(cdnPath()) + server.origin().count(originPath());
    auto pending = prepare();
    expectStaged(pending);
    EXPECT_EQ(server.cdn().count(cdnPath()) + server.origin().count(originPath()) - before, c.requests);
    EXPECT_EQ(server.origin().count(originPath()), 0) << "the CDN's answers were good";
    ASSERT_FALSE(platform::removeAll(pending.value));
    server.cdn().clear(cdnPath());
  }
}

// Entries planted in the store by somebody who can write into the game
// folder: never resumed into, never followed, removed by their own name
// (natively, and under Wine where it can see them); the object comes whole
// and nothing outside the root changes.
TEST_F(resume, PlantedStoreEntriesAreNeverWrittenThrough) {
  test::tempDir outside("снаружи");
  const std::string prefix = big.substr(0, 200000);
  struct plantedCase {
    const char* name;
    std::function<bool(resume& t, const std::string& target)> plant;
    bool wineCannotSee;  // a file link: Wine opens its target, so it is only refused by name
  };
  const std::vector<plantedCase> cases = {
      {"a second name of a file outside the root, holding a prefix",
       [](resume& t, const std::string& target) { return t.client.hardLink(t.storeEntry(), target); }, false},
      {"a link to a file outside the root, holding a prefix",
       [](resume& t, const std::string& target) { return t.client.link(t.storeEntry(), target); }, true},
      {"a read-only prefix",
       [&](resume& t, const std::string&) {
         t.client.write(t.storeEntry(), prefix);
         return test::makeReadOnly(t.partial(t.big));
       },
       false},
      {"a folder at the object's name", [](resume& t, const std::string&) {
         t.client.write(t.storeEntry() + "/внутри", "x");
         return true;
       }, false},
  };
  for (const plantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    outside.write("ценный.bin", prefix);
    ASSERT_FALSE(makePartialFolder(client.root()));
    ASSERT_TRUE(c.plant(*this, outside.at("ценный.bin")));
    const std::size_t earlier = ranges().size();
    auto pending = prepare();
    EXPECT_EQ(outside.read("ценный.bin"), prefix) << "never appended to";
    if (c.wineCannotSee && test::underWine()) {
      EXPECT_EQ(errorText("en", pending.err), "links and reparse points are unsupported: " + partial(big));
      ASSERT_TRUE(test::unixRemove(partial(big)));
      continue;
    }
    expectStaged(pending);
    const std::vector<std::string> asked = ranges();
    ASSERT_EQ(asked.size(), earlier + 1);
    EXPECT_EQ(asked.back(), "") << "fetched whole, nothing resumed";
    ASSERT_FALSE(platform::removeAll(pending.value));
  }
  EXPECT_EQ(platform::listDir(outside.path()).value, std::vector<std::string>{"ценный.bin"});
}

// The store, or the state folder above it, swapped for a link to a folder
// outside the root while a download runs: the download goes on in the
// folder held open, and nothing reaches the outside folder.
TEST_F(resume, AStoreSwappedForALinkMidDownloadIsNotFollowed) {
  if (test::underWine()) GTEST_SKIP() << "under Wine a handle is resolved by its path; checked natively";
  test::tempDir outside("снаружи");
  const std::string store = partialFolder(client.root());
  for (const std::string& swapped : {store, joinPath(client.root(), stateFolderName)}) {
    SCOPED_TRACE(swapped);
    ASSERT_FALSE(platform::removeAll(joinPath(client.root(), stateFolderName)));
    server.cdn().clear(cdnPath());
    server.cdn().dripAfter(cdnPath(), 300000, 50);
    opts.http.limits.lowSpeedTime = 1500ms;
    bool done = false;
    auto pending = prepare(context::background(), [&](const updateProgress& p) {
      if (done || p.Received < 100000) return;
      done = true;
      ASSERT_FALSE(platform::renameNoReplace(swapped, swapped + "-настоящая"));
      ASSERT_TRUE(test::makeLink(swapped, outside.path()));
    });
    ASSERT_TRUE(done);
    expectStaged(pending);
    EXPECT_TRUE(platform::listDir(outside.path()).value.empty()) << "nothing written outside the root";
    ASSERT_FALSE(platform::removeAll(pending.value));
    ASSERT_FALSE(platform::removeFile(swapped));
    ASSERT_FALSE(platform::removeAll(swapped + "-настоящая"));
  }
}

// A CDN that sends the wrong bytes or too few falls back to the origin for
// that object; the origin's answer decides.
TEST_F(resume, BadCdnBodiesFallBackToTheOrigin) {
  for (auto fault : std::vector<std::function<void(testServer&, const std::string&)>>{
           [&](testServer& s, const std::string& p) { s.serveBody(p, pattern(big.size(), 9)); },
           [&](testServer& s, const std::string& p) { s.serveBody(p, big.substr(0, 1000)); },
       }) {
    fault(server.cdn(), cdnPath());
    const int before = server.origin().count(originPath());
    auto pending = prepare();
    expectStaged(pending);
    EXPECT_EQ(server.origin().count(originPath()), before + 1);
    ASSERT_FALSE(platform::removeAll(pending.value));
    server.cdn().clear(cdnPath());
  }
  // The origin wrong as well: the run fails with the digest, and nothing is
  // kept, not even the store (the client root is as it was). Once with a
  // body of the object's size, once with a short file that answers a range
  // for the rest with 416.
  server.cdn().serveBody(cdnPath(), pattern(big.size(), 9));
  server.origin().serveBody(originPath(), pattern(big.size(), 8));
  auto pending = prepare();
  EXPECT_EQ(errorText("en", pending.err), path + ": SHA-256 mismatch: 000000");
  EXPECT_FALSE(test::exists(partialFolder(client.root())));
  server.cdn().clear(cdnPath());
  server.origin().clear(originPath());
  const std::string stored = joinPath(joinPath(server.tree(), "downloads", "duskmoore-update"), "objects", sha256Hex(big));
  ASSERT_FALSE(platform::removeFile(stored));
  test::writeFile(stored, "not the texture\n");
  ASSERT_FALSE(platform::removeAll(joinPath(client.root(), stateFolderName)));
  pending = prepare();
  EXPECT_EQ(errorText("en", pending.err), path + ": SHA-256 mismatch: 000000");
  EXPECT_FALSE(test::exists(partialFolder(client.root())));
  EXPECT_FALSE(test::exists(joinPath(client.root(), stateFolderName)));
}

// Which failures are tried again (with pauses) and which are not.
TEST_F(resume, TransientFailuresAreRetriedABoundedNumberOfTimes) {
  server.cdn().answerStatus(cdnPath(), 404);
  const int tries = 1 + opts.retries.retries;
  struct statusCase {
    int status;
    int requests;
  };
  for (const statusCase& c : std::vector<statusCase>{{503, tries}, {500, tries}, {429, tries}, {408, tries},
                                                     {404, 1}, {403, 1}, {301, 1}}) {
    SCOPED_TRACE(c.status);
    server.origin().answerStatus(originPath(), c.status);
    const int before = server.origin().count(originPath());
    auto pending = prepare();
    EXPECT_EQ(pending.err.message(), path + ": сервер обновлений недоступен: HTTP " + std::to_string(c.status));
    EXPECT_EQ(server.origin().count(originPath()) - before, c.requests);
  }
}

// The time limits of the transport: a CDN that never answers, answers
// nothing after its headers, or drips, ends as a network failure and the
// origin serves; once the CDN failed so, the run no longer asks it.
TEST_F(resume, SilentStalledAndDrippingCdnsGiveWayToTheOrigin) {
  shortLimits();
  struct slowCase {
    const char* name;
    std::function<void(testServer&, const std::string&)> fault;
  };
  for (const slowCase& c : std::vector<slowCase>{
           {"accepts and never answers", [](testServer& s, const std::string&) { s.silence(true); }},
           {"no answer to the request", [](testServer& s, const std::string& p) { s.stallAfter(p, -1); }},
           {"stalls after the headers", [](testServer& s, const std::string& p) { s.stallAfter(p, 0); }},
           {"drips a byte a second", [](testServer& s, const std::string& p) { s.dripAfter(p, 10, 1000); }}}) {
    SCOPED_TRACE(c.name);
    c.fault(server.cdn(), cdnPath());
    // The run's own deadline only keeps a broken bound from hanging the test.
    auto bounded = withTimeout(context::background(), 60s);
    auto pending = prepare(bounded.ctx);
    expectStaged(pending);
    ASSERT_FALSE(platform::removeAll(pending.value));
    server.cdn().silence(false);
    server.cdn().clear(cdnPath());
  }
}

// The Range asked of each request in `heads` ("" for none).
std::vector<std::string> rangesOf(const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  for (const std::string& head : heads) {
    std::size_t at = head.find("Range: ");
    out.push_back(at == std::string::npos ? "" : head.substr(at + 7, head.find("\r\n", at) - at - 7));
  }
  return out;
}

// Servers that trickle just above the speed floor or go silent: the CDN
// gives way to the origin once it has taken longer than the object's size
// at its slowest allowed rate, and the origin's bytes resume what the CDN
// sent (the digest decides, and a wrong prefix is fetched once more whole).
TEST_F(resume, TricklingCdnsGiveWayWithinTheirBound) {
  shortLimits();
  // The floor is 256 bytes a second, the trickles send 2000: only the
  // bound can end them. The CDN may take 1 s plus the object at 200 kB/s.
  opts.http.limits.lowSpeedBytes = 256;
  opts.bounds.cdnStart = 1000ms;
  opts.bounds.cdnRate = 200 * 1000;
  struct trickleCase {
    const char* name;
    bool garbage;
    std::vector<std::string> originRanges;
  };
  for (const trickleCase& c : std::vector<trickleCase>{
           {"the CDN trickles the object: the origin sends the rest", false, {"bytes=50000-"}},
           {"the CDN trickles wrong bytes: the origin's rest fails, then the whole object", true,
            {"bytes=50000-", ""}}}) {
    SCOPED_TRACE(c.name);
    if (c.garbage) server.cdn().serveBody(cdnPath(), pattern(big.size(), 5));
    server.cdn().dripAfter(cdnPath(), 50000, 100, 200);
    const int before = server.origin().count(originPath());
    auto bounded = withTimeout(context::background(), 60s);
    auto pending = prepare(bounded.ctx);
    expectStaged(pending);
    auto heads = server.origin().requestHeads(originPath());
    heads.erase(heads.begin(), heads.begin() + before);
    // The CDN's bytes reached before the bound may be fewer than it sent.
    auto asked = rangesOf(heads);
    ASSERT_EQ(asked.size(), c.originRanges.size());
    ASSERT_TRUE(asked[0].starts_with("bytes=")) << asked[0];
    EXPECT_GE(std::stoll(asked[0].substr(6)), 50000 - 64 * 1024);
    if (asked.size() > 1) {
      EXPECT_EQ(asked[1], "");
    }
    ASSERT_FALSE(platform::removeAll(pending.value));
    server.cdn().clear(cdnPath());
  }
}

// The origin's own wrong bytes are never asked for again: a body resumed
// from its own prefix that fails the digest ends the object, and nothing
// of it is kept.
TEST_F(resume, WrongBytesFromTheOriginAreNotFetchedAgain) {
  shortLimits();
  server.cdn().answerStatus(cdnPath(), 404);
  const std::string stored =
      joinPath(joinPath(server.tree(), "downloads", "duskmoore-update"), "objects", sha256Hex(big));
  ASSERT_FALSE(platform::removeFile(stored));
  test::writeFile(stored, pattern(big.size(), 7));
  server.origin().stallAfter(originPath(), 300000);
  auto bounded = withTimeout(context::background(), 60s);
  auto pending = prepare(bounded.ctx);
  EXPECT_EQ(errorText("en", pending.err), path + ": SHA-256 mismatch: 000000");
  EXPECT_EQ(rangesOf(server.origin().requestHeads(originPath())),
            (std::vector<std::string>{"", "bytes=300000-", "bytes=600000-"}));
  EXPECT_FALSE(test::exists(partial(big)));
}

// An origin that never answers, or answers and then sends nothing, is
// asked silentTries times, not once per retry.
TEST_F(resume, SilentOriginsAreAskedABoundedNumberOfTimes) {
  shortLimits();
  server.cdn().answerStatus(cdnPath(), 404);
  struct silentCase {
    const char* name;
    std::function<void(testServer&, const std::string&)> fault;
  };
  for (const silentCase& c : std::vector<silentCase>{
           {"accepts and never answers", [](testServer& s, const std::string&) { s.silence(true); }},
           {"no answer to the request", [](testServer& s, const std::string& p) { s.stallAfter(p, -1); }},
           {"stalls after the headers", [](testServer& s, const std::string& p) { s.stallAfter(p, 0); }}}) {
    SCOPED_TRACE(c.name);
    c.fault(server.origin(), originPath());
    const int before = server.origin().connections();
    auto bounded = withTimeout(context::background(), 60s);
    auto pending = prepare(bounded.ctx);
    ASSERT_TRUE(pending.err);
    EXPECT_TRUE(is(pending.err, errServerUnavailable)) << pending.err.message();
    EXPECT_FALSE(is(pending.err, errDeadlineExceeded)) << pending.err.message();
    EXPECT_EQ(server.origin().connections() - before, opts.retries.silentTries);
    server.origin().silence(false);
    server.origin().clear(originPath());
  }
}

// A kept partial that the origin refuses to continue (416) while the CDN
// has no copy: the object is asked whole, once.
TEST_F(resume, ARefusedRangeAfterACdnMissIsAskedWhole) {
  ASSERT_FALSE(makePartialFolder(client.root()));
  test::writeFile(partial(big), big.substr(0, 200000));
  server.cdn().answerStatus(cdnPath(), 404);
  server.origin().answerRange(originPath(), testServer::rangeAnswer::refuse);
  auto pending = prepare();
  expectStaged(pending);
  EXPECT_EQ(rangesOf(server.origin().requestHeads(originPath())),
            (std::vector<std::string>{"bytes=200000-", ""}));
}

// Many objects, four at a time: all staged at their plan positions, the
// received bytes summed, one dead CDN connected to by the first few only.
TEST_F(resume, ManyObjectsAtOnceWithASilentCdn) {
  shortLimits();
  patch.files = requiredFiles("m");
  plan.Changes.clear();
  std::vector<std::string> contents;
  for (int i = 0; i < 20; ++i) {
    contents.push_back(pattern(40000 + i * 1000, i));
    std::string name = "Sounds/звук" + std::to_string(i) + ".uax";
    patch.files.push_back({name, contents.back()});
    plan.Changes.push_back({name, "", sha256Hex(contents.back()), static_cast<std::int64_t>(contents.back().size())});
  }
  plan.Envelope = server.publish(key, patch);
  server.cdn().silence(true);
  auto bounded = withTimeout(context::background(), 60s);
  auto pending = prepare(bounded.ctx);
  ASSERT_FALSE(pending.err) << pending.err.message();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(test::readFile(stageFile(pending.value, i)), contents[i]) << i;
    total += static_cast<std::int64_t>(contents[i].size());
  }
  EXPECT_EQ(calls.back().Received, total);
  EXPECT_LE(server.cdn().connections(), 4) << "after its first failure the CDN is left out";
  EXPECT_EQ(server.origin().totalCount(), 20);

  // One object missing everywhere: the run fails naming it, the others are
  // cancelled, no transaction folder is left, and what was complete waits
  // in the store for the next try.
  ASSERT_FALSE(platform::removeAll(pending.value));
  server.unpublishObject(contents[13]);
  pending = prepare(bounded.ctx);
  EXPECT_EQ(pending.err.message(), plan.Changes[13].Path + ": сервер обновлений недоступен: HTTP 404");
  EXPECT_TRUE(client.entriesStartingWith(workFolderPrefix).empty());
  EXPECT_FALSE(test::exists(partial(contents[13])));
}

// The update run: a catalog that never comes reaches the offline outcome
// within the transport's bounds, and a finished run leaves no partials.
TEST_F(resume, StalledCatalogGoesOfflineAndFinishedRunsClearTheStore) {
  shortLimits();
  client.install(patch);
  ASSERT_FALSE(saveVerified(client.root(), plan.Envelope));
  ASSERT_FALSE(makePartialFolder(client.root()));
  test::writeFile(partial("stale"), "left from an older catalog");

  for (int bytes : {-1, 0}) {
    SCOPED_TRACE(bytes);
    server.origin().stallAfter(updateServer::catalogPath(), bytes);
    auto bounded = withTimeout(context::background(), 60s);
    error e = updateClient(bounded.ctx, server.updateBase(), client.executable(), opts, {});
    EXPECT_TRUE(is(e, errOfflineReady)) << e.message();
  }
  // A catalog that trickles above the speed floor ends at the catalog's
  // bound, not at the overall limit of a request.
  {
    opts.http.limits.lowSpeedBytes = 64;
    opts.bounds.catalog = 1500ms;
    server.origin().dripAfter(updateServer::catalogPath(), 10, 100, 20);
    auto bounded = withTimeout(context::background(), 60s);
    error e = updateClient(bounded.ctx, server.updateBase(), client.executable(), opts, {});
    EXPECT_TRUE(is(e, errOfflineReady)) << e.message();
    EXPECT_LT(server.origin().bytesSent(updateServer::catalogPath()), static_cast<std::int64_t>(plan.Envelope.size()))
        << "the whole catalog came before the bound";
    opts = server.opts(key);
    shortLimits();
  }
  EXPECT_TRUE(test::exists(partial("stale"))) << "an offline run keeps the store";
  server.origin().clear(updateServer::catalogPath());
  error e = updateClient(context::background(), server.updateBase(), client.executable(), opts, {});
  ASSERT_FALSE(e) << e.message();
  EXPECT_FALSE(test::exists(partialFolder(client.root())));
}

#ifndef _WIN32
// The disk fills during a resume: the run fails with the disk's error and
// the partial keeps a sound prefix; with room again the next try finishes
// it from there.
TEST_F(resume, DiskFullDuringAResumeKeepsASoundPrefix) {
  ASSERT_FALSE(makePartialFolder(client.root()));
  test::writeFile(partial(big), big.substr(0, 100000));
  struct fileLimit {
    rlimit saved{};
    explicit fileLimit(rlim_t bytes) {
      ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      small.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~fileLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
  };
  {
    fileLimit full(300000);
    auto pending = prepare();
    ASSERT_TRUE(pending.err);
    EXPECT_TRUE(hasSystemCode(pending.err, EFBIG)) << pending.err.message();
  }
  const std::int64_t kept = platform::lstatEntry(partial(big)).value.size;
  EXPECT_GE(kept, 100000);
  EXPECT_LE(kept, 300000);
  EXPECT_EQ(test::readFile(partial(big)), big.substr(0, static_cast<std::size_t>(kept)));
  auto pending = prepare();
  expectStaged(pending);
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
}
#endif

}  // namespace
}  // namespace kestrova
