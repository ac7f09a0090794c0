// Shared pieces of the transaction tests that talk to a server: a valid
// client folder beside a loopback origin and CDN, and the preparation of an
// install plan against a patch they serve.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/progress.h"
#include "core/sha256.h"
#include "language/context.h"
#include "support/client_fixture.h"
#include "update/plan.h"
#include "update/stage.h"

namespace kestrova::test {

// A client folder and the servers of a published tree, with settings that
// reach them and trust the key. A test is skipped where no test server can
// run.
struct servedClient : ::testing::Test {
  catalogKey key;
  clientFolder client;
  updateServer server;
  // The settings of every run of the test.
  options opts = server.opts(key);

  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    ASSERT_FALSE(server.startError()) << server.startError().message();
  }
};

// A plan prepared against the served `patch`, with every progress record
// the preparation reported kept in `calls`.
struct stagingFixture : servedClient {
  patchSet patch;
  installPlan plan;
  updateProgress record;
  std::vector<updateProgress> calls;

  // Prepares `plan`, going on from `record` as the last preparation left it;
  // every record also goes to `watch` when one is given.
  result<std::string> prepare(const context& ctx = context::background(),
                              const std::function<void(const updateProgress&)>& watch = {}) {
    return prepareUpdate(ctx, server.updateBase(), client.root(), record,
                         [&](updateProgress p) {
                           calls.push_back(p);
                           if (watch) watch(p);
                         },
                         plan, opts);
  }

  // The change that creates `path` with `content`.
  static fileChange create(std::string path, const std::string& content) {
    return {std::move(path), "", sha256Hex(content), static_cast<std::int64_t>(content.size())};
  }
};

}  // namespace kestrova::test
