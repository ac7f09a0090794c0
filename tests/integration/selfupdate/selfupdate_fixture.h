// A published site (origin and CDN stand-in over HTTPS) and a per-user
// launcher cache for the self-update tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text/paths.h"
#include "launcher/handover.h"
#include "launcher/release.h"
#include "support/client_fixture.h"
#include "support/signed_release.h"
#include "support/tempdir.h"
#include "support/test_server.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/server.h"

namespace kestrova::test {

class selfUpdateSite : public ::testing::Test {
 protected:
  test::tempDir site{"сайт"};
  test::tempDir appData{"LocalAppData Игрок"};
  std::string cache = appData.at("Kestrova/DuskmooreLauncher");
  releaseSigner signer;
  // The settings of the launcher under test: version 1.0.8.0, release
  // records signed by `signer`, the two test servers as website and CDN.
  options trust = [this] {
    options o;
    o.verificationKey = signer.keyText();
    o.launcherVersion = "1.0.8.0\n";
    return o;
  }();
  std::unique_ptr<testServer> origin;
  std::unique_ptr<testServer> cdn;

  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    site.mkdir("downloads/duskmoore-update");
    origin = std::make_unique<testServer>(site.path());
    cdn = std::make_unique<testServer>(site.at("downloads"));
    ASSERT_FALSE(origin->startError()) << origin->startError().message();
    ASSERT_FALSE(cdn->startError()) << cdn->startError().message();
    test::reachServers(trust, *origin, *cdn);
  }
  void TearDown() override {
    if (origin) origin->stop();
    if (cdn) cdn->stop();
  }

  std::string downloadsBase() const { return origin->url() + "downloads/"; }

  // The stand-in build of a version.
  static std::string build(const std::string& version) { return fakeExecutable("launcher " + version, 5000); }
  static launcherRelease releaseOf(const std::string& version) { return releaseFor(build(version), version); }
  std::string manifestOf(const std::string& version) const { return signer.signRelease(releaseOf(version)); }
  // The same build with one byte changed.
  static std::string altered(const std::string& version) {
    std::string b = build(version);
    b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5a);
    return b;
  }

  // The server offers `version` and has its build.
  void offer(const std::string& version) {
    site.write("downloads/duskmoore-update/launcher-manifest.json", manifestOf(version));
    publishBuild(version);
  }
  void publishBuild(const std::string& version) { site.write("downloads/" + launcherDownloadName(version), build(version)); }

  std::string stagedPath(const std::string& version) const {
    return joinPath(cache, stagedLauncherName(releaseOf(version)));
  }
  void stage(const std::string& version, const std::string& bytes) {
    ASSERT_FALSE(platform::makeDirAll(cache));
    appData.write("Kestrova/DuskmooreLauncher/" + stagedLauncherName(releaseOf(version)), bytes);
  }
  void remember(const std::string& version) {
    ASSERT_FALSE(platform::makeDirAll(cache));
    appData.write("Kestrova/DuskmooreLauncher/active.json", manifestOf(version));
  }
  std::string active() const {
    return appData.exists("Kestrova/DuskmooreLauncher/active.json") ? appData.read("Kestrova/DuskmooreLauncher/active.json")
                                                                     : std::string();
  }
  std::string stagedBytes(const std::string& version) const {
    std::string rel = "Kestrova/DuskmooreLauncher/" + stagedLauncherName(releaseOf(version));
    return appData.exists(rel) ? appData.read(rel) : std::string();
  }

  // Requests for a build, from either server.
  int buildRequests(const std::string& version) const {
    return origin->count("/downloads/" + launcherDownloadName(version)) +
           cdn->count("/" + launcherDownloadName(version));
  }
  int offerRequests() const { return origin->count("/downloads/duskmoore-update/launcher-manifest.json"); }

  // Names in the cache folder that are neither a staged build, active.json
  // nor the store of partial builds.
  std::vector<std::string> leftovers() const {
    auto listed = platform::listDir(cache);
    std::vector<std::string> out;
    for (const auto& name : listed.value) {
      if (name == activeRecordName || name == partialFolderName) continue;
      if (name.size() == 68 && name.ends_with(".exe")) continue;
      out.push_back(name);
    }
    return out;
  }
};

}  // namespace kestrova::test
