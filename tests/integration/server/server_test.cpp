// Update server access: endpoints, the CDN mirror, CDN-then-origin, status
// failures, network read errors and the catalog fetch, against real HTTPS.
#include <gtest/gtest.h>

#include <optional>

#include "core/envelope.h"
#include "core/readers.h"
#include "fixture.h"
#include "language/messages.h"
#include "links/settings.h"

namespace kestrova::servertest {
namespace {

TEST(Endpoints, BuiltInAndOverridden) {
  options opts;
  std::string site = std::string("https://") + settings::siteHost + "/";
  EXPECT_EQ(websiteBaseURL(opts), site);
  EXPECT_EQ(downloadsBaseURL(opts), site + "downloads/");
  EXPECT_EQ(updateBaseURL(opts), site + "downloads/duskmoore-update/");
  EXPECT_EQ(cdnBaseURL(opts), std::string("https://") + settings::cdnHost + "/");

  setEndpoints(opts, "https://origin.test:1", "https://cdn.test:2/");
  EXPECT_EQ(updateBaseURL(opts), "https://origin.test:1/downloads/duskmoore-update/");
  EXPECT_EQ(cdnBaseURL(opts), "https://cdn.test:2/");
  setEndpoints(opts, "", "");
  EXPECT_EQ(websiteBaseURL(opts), site);
  EXPECT_EQ(cdnBaseURL(opts), std::string("https://") + settings::cdnHost + "/");
}

TEST(Endpoints, CdnMirrorsOnlyObjectsAndLauncherBuilds) {
  options opts;
  setEndpoints(opts, "https://site.test/", "https://cdn.test/");
  struct row {
    std::string url;
    std::string mirror;
  } rows[] = {
      {"https://site.test/downloads/duskmoore-update/objects/abc", "https://cdn.test/duskmoore-update/objects/abc"},
      {"https://site.test/downloads/Kestrova-Updater-1.0.9.0.exe", "https://cdn.test/Kestrova-Updater-1.0.9.0.exe"},
      {"https://site.test/downloads/duskmoore-update/client-manifest.json", ""},
      {"https://site.test/downloads/duskmoore-update/launcher-manifest.json", ""},
      {"https://site.test/downloads/Kestrova-Updater-1.0.9.1.EXE", ""},
      {"https://site.test/downloads/kestrova-updater-1.0.9.0.exe", ""},
      {"https://site.test/downloads/Kestrova-Updater-1.0.9.0.exe.sig", ""},
      {"https://site.test/downloads/old/Kestrova-Updater-1.0.9.0.exe", ""},
      {"https://site.test/downloads/duskmoore-update/objects", ""},
      {"https://site.test/downloads/duskmoore-update/Objects/abc", ""},
      {"https://site.test/objects/abc", ""},
      {"https://other.test/downloads/duskmoore-update/objects/abc", ""},
      {"HTTPS://site.test/downloads/duskmoore-update/objects/abc", ""},
  };
  for (const row& r : rows) EXPECT_EQ(cdnURL(r.url, opts), r.mirror) << r.url;
}

// Which server answers an object or launcher request, for each way the CDN
// can fail.
TEST_F(servedTree, ObjectsComeFromTheCdnThenTheOrigin) {
  struct row {
    const char* name;
    std::function<void(servedTree&)> breakCdn;
    int cdnRequests;
    int originRequests;
  } rows[] = {
      {"cdn serves", [](servedTree&) {}, 1, 0},
      {"cdn 404", [](servedTree& t) { t.cdn->answerStatus(cdnObject(), 404); }, 1, 1},
      {"cdn 500", [](servedTree& t) { t.cdn->answerStatus(cdnObject(), 500); }, 1, 1},
      {"cdn redirects", [](servedTree& t) { t.cdn->answerStatus(cdnObject(), 302, t.origin->url()); }, 1, 1},
      {"cdn refuses connections", [](servedTree& t) { setEndpoints(t.opts, t.origin->url(), test::refusedURL()); }, 0,
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh servers per row keep the counts apart.
    origin = std::make_unique<testServer>(tree->dir.path());
    cdn = std::make_unique<testServer>(tree->dir.at("downloads"));
    ASSERT_FALSE(origin->startError());
    ASSERT_FALSE(cdn->startError());
    setEndpoints(opts, origin->url(), cdn->url());
    r.breakCdn(*this);

    auto got = getUpdate(context::background(), objectURL(), opts);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value->status(), 200);
    auto body = readAll(got.value->body(), 1 << 22);
    ASSERT_FALSE(body.err) << body.err.message();
    EXPECT_EQ(body.value, tree->object);
    EXPECT_EQ(cdn->count(cdnObject()), r.cdnRequests);
    EXPECT_EQ(origin->count(originObject()), r.originRequests);
  }
}

TEST_F(servedTree, LauncherBuildsUseTheCdnOnlyForTheExactName) {
  cdn->answerStatus(std::string("/") + launcherName, 404);
  auto viaCdn = getUpdate(context::background(), downloadsBaseURL(opts) + launcherName, opts);
  ASSERT_FALSE(viaCdn.err) << viaCdn.err.message();
  EXPECT_EQ(readAll(viaCdn.value->body(), 1 << 20).value, tree->launcher);
  EXPECT_EQ(cdn->count(std::string("/") + launcherName), 1);
  EXPECT_EQ(origin->count(std::string("/downloads/") + launcherName), 1);

  auto upper = getUpdate(context::background(), downloadsBaseURL(opts) + "Kestrova-Updater-1.0.9.1.EXE", opts);
  ASSERT_FALSE(upper.err) << upper.err.message();
  EXPECT_EQ(cdn->count("/Kestrova-Updater-1.0.9.1.EXE"), 0);
  EXPECT_EQ(origin->count("/downloads/Kestrova-Updater-1.0.9.1.EXE"), 1);
}

TEST_F(servedTree, CatalogIsNeverAskedOfTheCdn) {
  auto fetched = fetchManifest(context::background(), updateBaseURL(opts), opts);
  // The tree's catalog is no valid envelope: the decoding error comes back
  // with the bytes exactly as served, and it is no network failure.
  EXPECT_TRUE(fetched.err);
  EXPECT_FALSE(is(fetched.err, errServerUnavailable)) << fetched.err.message();
  EXPECT_EQ(fetched.value.envelope, tree->catalog);
  EXPECT_EQ(origin->count(originCatalog()), 1);
  EXPECT_EQ(cdn->totalCount(), 0);

  // Not even when the origin fails.
  origin->answerStatus(originCatalog(), 404);
  fetched = fetchManifest(context::background(), updateBaseURL(opts), opts);
  EXPECT_TRUE(is(fetched.err, errServerUnavailable));
  EXPECT_EQ(cdn->totalCount(), 0);
}

// A cancel or an expired deadline while the CDN has not answered: the
// context's error, and no request to the origin.
TEST_F(servedTree, ContextEndDuringTheCdnRequestMakesNoOriginRequest) {
  cdn->stallAfter(cdnObject(), -1);
  {
    auto run = withCancel(context::background());
    canceller c([&] { return cdn->count(cdnObject()) >= 1; }, run.cancel);
    auto got = getUpdate(run.ctx, objectURL(), opts);
    EXPECT_EQ(got.err, errCanceled) << got.err.message();
    EXPECT_EQ(got.value, nullptr);
  }
  {
    auto run = withTimeout(context::background(), 500ms);
    auto got = getUpdate(run.ctx, objectURL(), opts);
    EXPECT_EQ(got.err, errDeadlineExceeded) << got.err.message();
  }
  EXPECT_EQ(cdn->count(cdnObject()), 2);
  EXPECT_EQ(origin->totalCount(), 0);
}

TEST_F(servedTree, StatusOtherThan200IsAFailureAndNoRedirectIsFollowed) {
  for (int status : {301, 302, 307, 404, 500}) {
    SCOPED_TRACE(status);
    // The redirect points at a path the CDN would serve: following it would show there.
    origin->answerStatus(originCatalog(), status, cdn->url() + "duskmoore-update/objects/" + objectDigest);
    auto fetched = fetchManifest(context::background(), updateBaseURL(opts), opts);
    ASSERT_TRUE(fetched.err);
    EXPECT_TRUE(is(fetched.err, errServerUnavailable));
    EXPECT_EQ(fetched.err.message(), "сервер обновлений недоступен: HTTP " + std::to_string(status));
    EXPECT_EQ(errorText("en", fetched.err), "update server unavailable: HTTP " + std::to_string(status));
  }
  EXPECT_EQ(cdn->totalCount(), 0);
  EXPECT_EQ(origin->count(originCatalog()), 5);
}

TEST_F(servedTree, TransportFailuresWrapTheNetworkError) {
  setEndpoints(opts, test::refusedURL(), cdn->url());
  auto fetched = fetchManifest(context::background(), updateBaseURL(opts), opts);
  ASSERT_TRUE(fetched.err);
  EXPECT_TRUE(is(fetched.err, errServerUnavailable));
  EXPECT_TRUE(fetched.err.message().starts_with("сервер обновлений недоступен: ")) << fetched.err.message();
  EXPECT_GT(fetched.err.message().size(), std::string("сервер обновлений недоступен: ").size());
  EXPECT_TRUE(errorText("en", fetched.err).starts_with("update server unavailable: "));

  // A done context is reported as itself, never as the server's failure.
  auto run = withCancel(context::background());
  run.cancel();
  auto got = getUpdateDirect(run.ctx, origin->url() + "downloads/duskmoore-update/client-manifest.json", opts);
  EXPECT_EQ(got.err, errCanceled);
  EXPECT_EQ(origin->totalCount(), 0);
}

TEST(ServerAccess, MalformedURLsFailWithTheRequestBuildersError) {
  for (const char* url : {"", "localhost/x", "http://localhost/x", "https://", "https://user@localhost/",
                          "https://localhost:0/", "https://localhost:70000/", "https://local host/",
                          "https://localhost/a b", "https://localhost/\r\nCookie: a=b"}) {
    SCOPED_TRACE(url);
    auto got = getUpdateDirect(context::background(), url, options{});
    ASSERT_TRUE(got.err);
    EXPECT_NE(as<urlErrorValue>(got.err), nullptr) << got.err.message();
    EXPECT_FALSE(is(got.err, errServerUnavailable)) << got.err.message();
  }
}

// A body cut by a reset: a network failure, unless the player cancelled.
TEST_F(servedTree, ResetInTheMiddleOfAnObject) {
  // Both hosts cut the object. Under Wine a reset can overtake data not yet
  // read, headers included; the CDN's request then fails and the object is
  // asked of the origin, as it should be, and the cut must be met there too.
  cdn->resetAfter(cdnObject(), 100 * 1024);
  origin->resetAfter(originObject(), 100 * 1024);
  auto got = getUpdate(context::background(), objectURL(), opts);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value->contentLength(), static_cast<std::int64_t>(tree->object.size()));
  networkReader network(context::background(), got.value->body());
  auto body = readAll(network, 1 << 22);
  ASSERT_TRUE(body.err);
  EXPECT_TRUE(is(body.err, errServerUnavailable)) << body.err.message();
  EXPECT_FALSE(isContextError(body.err));
  EXPECT_LE(body.value.size(), 100u * 1024);
  EXPECT_EQ(body.value, tree->object.substr(0, body.value.size()));

  // The same cut while the run is being cancelled reads as the cancellation.
  auto run = withCancel(context::background());
  auto again = getUpdate(run.ctx, objectURL(), opts);
  ASSERT_FALSE(again.err) << again.err.message();
  networkReader cancelled(run.ctx, again.value->body());
  char buffer[4096];
  readResult first = cancelled.read(buffer, sizeof buffer);
  EXPECT_GT(first.count, 0u);
  run.cancel();
  auto rest = readAll(cancelled, 1 << 22);
  EXPECT_EQ(rest.err, errCanceled) << rest.err.message();
  EXPECT_FALSE(is(rest.err, errServerUnavailable));
}

// A body that ends cleanly before its declared length is a failure too.
TEST_F(servedTree, ShortBodyIsANetworkFailure) {
  cdn->serveBody(cdnObject(), tree->object.substr(0, 5000), static_cast<std::int64_t>(tree->object.size()));
  auto got = getUpdate(context::background(), objectURL(), opts);
  ASSERT_FALSE(got.err) << got.err.message();
  networkReader network(context::background(), got.value->body());
  auto body = readAll(network, 1 << 22);
  EXPECT_TRUE(is(body.err, errServerUnavailable)) << body.err.message();
  EXPECT_EQ(body.value, tree->object.substr(0, 5000));
}

// A deadline that expires during a body read is a failure like any other;
// a cancellation is not.
TEST_F(servedTree, StalledBodyEndsWithTheContext) {
  cdn->stallAfter(cdnObject(), 1000);
  struct row {
    const char* name;
    bool deadline;
  } rows[] = {{"cancel", false}, {"deadline", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto run = r.deadline ? withTimeout(context::background(), 3s) : withCancel(context::background());
    auto got = getUpdate(run.ctx, objectURL(), opts);
    ASSERT_FALSE(got.err) << got.err.message();
    networkReader network(run.ctx, got.value->body());
    std::string received;
    char buffer[4096];
    while (received.size() < 1000) {
      readResult part = network.read(buffer, sizeof buffer);
      ASSERT_FALSE(part.err) << part.err.message();
      ASSERT_GT(part.count, 0u);
      received.append(buffer, part.count);
    }
    EXPECT_EQ(received, tree->object.substr(0, 1000));
    std::unique_ptr<canceller> c;
    if (!r.deadline) c = std::make_unique<canceller>([] { return true; }, run.cancel);
    auto started = clock::now();
    readResult stuck = network.read(buffer, sizeof buffer);
    // The server sends nothing more, ever: only the context ends this read.
    EXPECT_LT(clock::now() - started, 15s);
    EXPECT_EQ(stuck.count, 0u);
    if (r.deadline) {
      EXPECT_TRUE(is(stuck.err, errServerUnavailable)) << stuck.err.message();
      EXPECT_EQ(errorText("en", stuck.err), "update server unavailable: time limit exceeded");
    } else {
      EXPECT_EQ(stuck.err, errCanceled) << stuck.err.message();
    }
  }
}

// What networkReader makes of each outcome of a body read.
TEST(NetworkReader, TurnsReadFailuresIntoTheNetworkError) {
  struct scriptedBody final : reader {
    readResult next;
    readResult read(char*, std::size_t) override { return next; }
  };
  const error reset = systemError(104, "connection reset by peer");
  auto cancelled = withCancel(context::background());
  cancelled.cancel();
  auto expired = withTimeout(context::background(), 0ms);
  expired.ctx.waitFor(5s);
  enum class expect { unchanged, network, cancellation };
  struct row {
    std::string name;
    std::size_t count;
    error err;
    context ctx;
    expect outcome;
  };
  std::vector<row> rows;
  rows.push_back({"data", 7, error(), context::background(), expect::unchanged});
  rows.push_back({"end of data", 0, error(), context::background(), expect::unchanged});
  rows.push_back({"reset", 3, reset, context::background(), expect::network});
  rows.push_back({"deadline from the transport", 0, errDeadlineExceeded, expired.ctx, expect::network});
  rows.push_back({"reset under an expired deadline", 0, reset, expired.ctx, expect::network});
  rows.push_back({"cancellation from the transport", 0, errCanceled, cancelled.ctx, expect::cancellation});
  rows.push_back({"reset while cancelled", 2, reset, cancelled.ctx, expect::cancellation});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedBody body;
    body.next.count = r.count;
    body.next.err = r.err;
    networkReader network(r.ctx, body);
    char buffer[16];
    readResult got = network.read(buffer, sizeof buffer);
    EXPECT_EQ(got.count, r.count);
    switch (r.outcome) {
      case expect::unchanged:
        EXPECT_EQ(got.err, r.err);
        break;
      case expect::network:
        EXPECT_TRUE(is(got.err, errServerUnavailable));
        EXPECT_FALSE(is(got.err, errCanceled));
        EXPECT_EQ(got.err.message(), "сервер обновлений недоступен: " + r.err.message());
        EXPECT_EQ(errorText("en", got.err), "update server unavailable: " + r.err.message());
        break;
      case expect::cancellation:
        EXPECT_EQ(got.err, errCanceled);
        break;
    }
  }
}

TEST_F(servedTree, ProgressReaderOfACancelledRunReadsNothing) {
  auto got = getUpdate(context::background(), objectURL(), opts);
  ASSERT_FALSE(got.err) << got.err.message();
  struct countingReader final : reader {
    explicit countingReader(reader& r) : inner(r) {}
    readResult read(char* b, std::size_t n) override {
      ++calls;
      return inner.read(b, n);
    }
    reader& inner;
    int calls = 0;
  } counting(got.value->body());

  auto run = withCancel(context::background());
  run.cancel();
  std::int64_t reported = 0;
  progressReader progress(run.ctx, counting, [&](std::int64_t n) { reported += n; });
  char buffer[4096];
  readResult r = progress.read(buffer, sizeof buffer);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.err, errCanceled);
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(reported, 0);

  // The body is untouched: a live reader still gets it from its first byte.
  progressReader live(context::background(), counting, [&](std::int64_t n) { reported += n; });
  auto body = readAll(live, 1 << 22);
  ASSERT_FALSE(body.err) << body.err.message();
  EXPECT_EQ(body.value, tree->object);
  EXPECT_EQ(reported, static_cast<std::int64_t>(tree->object.size()));
}

// The catalog read stops one byte past the envelope limit, so an oversized
// catalog meets the envelope's size check; one of exactly the limit reaches
// the parser.
TEST_F(servedTree, CatalogSizeLimit) {
  struct row {
    std::size_t size;
    bool tooLarge;
  } rows[] = {{envelopeLimit, false}, {envelopeLimit + 1, true}, {envelopeLimit + 3 * 1024 * 1024, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    std::string body(r.size, ' ');
    body.front() = '{';
    origin->serveBody(originCatalog(), body);
    auto fetched = fetchManifest(context::background(), updateBaseURL(opts), opts);
    ASSERT_TRUE(fetched.err);
    EXPECT_FALSE(is(fetched.err, errServerUnavailable)) << fetched.err.message();
    if (r.tooLarge) {
      EXPECT_EQ(fetched.err.message(), "каталог слишком большой");
      EXPECT_EQ(errorText("en", fetched.err), "catalog exceeds the size limit");
      EXPECT_EQ(fetched.value.envelope.size(), envelopeLimit + 1);
    } else {
      EXPECT_NE(fetched.err.message(), "каталог слишком большой");
      EXPECT_EQ(fetched.value.envelope, body);
    }
  }
}

// Cancelling while the catalog body is read is a cancellation, so that the
// run does not mistake it for an unreachable server.
TEST_F(servedTree, CancelDuringTheCatalogBody) {
  origin->serveBody(originCatalog(), std::string(200 * 1024, ' '));
  origin->stallAfter(originCatalog(), 64 * 1024);
  auto run = withCancel(context::background());
  // Cancel a while after the request arrived, when the body is being read.
  std::optional<clock::time_point> seen;
  canceller c(
      [&] {
        if (!seen && origin->count(originCatalog()) >= 1) seen = clock::now();
        return seen && clock::now() - *seen > 300ms;
      },
      run.cancel);
  auto fetched = fetchManifest(run.ctx, updateBaseURL(opts), opts);
  EXPECT_EQ(fetched.err, errCanceled) << fetched.err.message();
}

}  // namespace
}  // namespace kestrova::servertest
