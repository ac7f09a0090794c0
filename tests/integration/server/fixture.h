// A published tree served by an origin and a CDN stand-in, for the server
// access and transport tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http.h"
#include "language/context.h"
#include "language/messages.h"
#include "support/client_fixture.h"
#include "support/tempdir.h"
#include "support/test_server.h"
#include "update/server.h"

namespace kestrova::servertest {

using namespace std::chrono_literals;
using test::testServer;

inline constexpr const char* objectDigest = "6f1ed002ab5595859014ebf0951522d9a7e3b3e3b3b5a5c1f1d0a0b0c0d0e0f0";
inline constexpr const char* launcherName = "Kestrova-Updater-1.0.9.0.exe";

// Bytes that show where they came from: position-dependent, so a lost or
// repeated chunk changes them.
inline std::string pattern(std::size_t size, char salt = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096 + salt) & 0xFF);
  return out;
}

struct publishedTree {
  explicit publishedTree(std::string_view folderName = "опубликовано")
      : dir(folderName) {
    dir.write("downloads/duskmoore-update/client-manifest.json", catalog);
    dir.write(std::string("downloads/duskmoore-update/objects/") + objectDigest, object);
    dir.write(std::string("downloads/") + launcherName, launcher);
    dir.write("downloads/Kestrova-Updater-1.0.9.1.EXE", launcher);
  }

  kestrova::test::tempDir dir;
  std::string catalog = "{\"payload\":\"\",\"signature\":\"\"}";
  std::string object = pattern(300 * 1024 + 13);
  std::string launcher = pattern(70 * 1024 + 1, 7);
};

// Origin paths and their CDN counterparts.
inline std::string originObject() { return std::string("/downloads/duskmoore-update/objects/") + objectDigest; }
inline std::string cdnObject() { return std::string("/duskmoore-update/objects/") + objectDigest; }
inline std::string originCatalog() { return "/downloads/duskmoore-update/client-manifest.json"; }

// Origin and CDN over one tree, installed as the endpoints while it lives.
class servedTree : public ::testing::Test {
 public:
  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    tree = std::make_unique<publishedTree>();
    origin = std::make_unique<testServer>(tree->dir.path());
    cdn = std::make_unique<testServer>(tree->dir.at("downloads"));
    ASSERT_FALSE(origin->startError()) << origin->startError().message();
    ASSERT_FALSE(cdn->startError()) << cdn->startError().message();
    test::reachServers(opts, *origin, *cdn);
  }

  std::string objectURL() const { return updateBaseURL(opts) + "objects/" + objectDigest; }

  std::unique_ptr<publishedTree> tree;
  // Settings that reach the two servers.
  options opts;
  std::unique_ptr<testServer> origin;
  std::unique_ptr<testServer> cdn;
};

// Calls `cancel` once `ready` holds (checked every few milliseconds), or
// after a generous bound so that a broken test cannot hang.
class canceller {
 public:
  canceller(std::function<bool()> ready, std::function<void()> cancel)
      : thread_([this, ready = std::move(ready), cancel = std::move(cancel)] {
          auto until = clock::now() + 20s;
          while (!stop_ && !ready() && clock::now() < until) std::this_thread::sleep_for(10ms);
          if (!stop_) cancel();
        }) {}
  ~canceller() {
    stop_ = true;
    thread_.join();
  }
  canceller(const canceller&) = delete;
  canceller& operator=(const canceller&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrova::servertest
