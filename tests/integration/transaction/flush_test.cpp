// Flushing staged files in a batch off the writer's path: every file handed
// over is flushed before finish returns, failures come back in the order
// the files were handed over, whatever order the threads met them in, and
// nothing is flushed through a link.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include "language/messages.h"
#include "platform/platform.h"
#include "support/tempdir.h"
#include "update/flush.h"

namespace kestrova {
namespace {

namespace pf = platform;

std::string numbered(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%06d", i);
  return name;
}

TEST(flushQueue, flushesEveryFileAndReportsTheFirstFailureInHandOverOrder) {
  test::tempDir dir("сброс");
  for (int i = 0; i < 40; ++i) dir.write("new/" + numbered(i), "staged " + std::to_string(i));
  dir.mkdir("new/папка");
  auto in = pf::openFolder(dir.at("new"));
  ASSERT_FALSE(in.err) << in.err.message();

  // Files that are all there: no error, also from a second batch on the
  // same queue.
  {
    flushQueue q(4);
    for (int i = 0; i < 20; ++i) q.add(in.value, numbered(i), "%s: %w", "Sounds/" + numbered(i));
    EXPECT_FALSE(q.finish());
    for (int i = 20; i < 40; ++i) q.add(in.value, numbered(i), "%s: %w", "Sounds/" + numbered(i));
    EXPECT_FALSE(q.finish());
  }

  // A missing file and a folder among good ones: the one handed over
  // first is the failure, wrapped with its own name and still recognisable.
  struct row {
    const char* first;
    const char* second;
    bool notFound;
  };
  for (const row& r : {row{"нет", "папка", true}, row{"папка", "нет", false}}) {
    SCOPED_TRACE(r.first);
    flushQueue q(4);
    for (int i = 0; i < 30; ++i) {
      if (i == 10) q.add(in.value, r.first, "%s: %w", std::string("SysTextures/") + r.first);
      if (i == 25) q.add(in.value, r.second, "%s: %w", std::string("SysTextures/") + r.second);
      q.add(in.value, numbered(i), "%s: %w", "Sounds/" + numbered(i));
    }
    error failed = q.finish();
    ASSERT_TRUE(failed);
    EXPECT_EQ(errorText("en", failed).rfind(std::string("SysTextures/") + r.first + ": ", 0), 0u)
        << errorText("en", failed);
    EXPECT_EQ(pf::isNotFound(failed), r.notFound) << errorText("en", failed);
  }

  // Dropped work: stop returns at once whatever is queued, and the queue
  // can be destroyed with work handed over and never waited for.
  {
    flushQueue q(1);
    for (int i = 0; i < 40; ++i) q.add(in.value, numbered(i), "%s: %w", numbered(i));
    q.stop();
    for (int i = 0; i < 40; ++i) q.add(in.value, numbered(i), "%s: %w", numbered(i));
  }
}

TEST(flushQueue, flushesOnTheCallersThreadWhenNoThreadCanBeStarted) {
  test::tempDir dir("сброс-без-потоков");
  for (int i = 0; i < 6; ++i) dir.write("new/" + numbered(i), "staged " + std::to_string(i));
  auto in = pf::openFolder(dir.at("new"));
  ASSERT_FALSE(in.err) << in.err.message();

  // Every start fails, or only the later ones: either way each file is
  // flushed and finish reports the first failure in hand-over order.
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    int starts = 0;
    int refused = 0;
    flushQueue q(4, [&](std::function<void()> body) {
      if (starts++ >= allowed) {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    q.add(in.value, numbered(0), "%s: %w", "Sounds/" + numbered(0));
    q.add(in.value, "нет", "%s: %w", "Sounds/нет");
    for (int i = 1; i < 6; ++i) q.add(in.value, numbered(i), "%s: %w", "Sounds/" + numbered(i));
    auto part = pf::openRead(dir.at("new/" + numbered(1)));
    ASSERT_FALSE(part.err) << part.err.message();
    q.addPart(std::move(part.value), 8, "%s: %w", "Sounds/" + numbered(1));
    error failed = q.finish();
    // With no thread at all, every hand-over asked for one.
    if (allowed == 0) {
      EXPECT_EQ(refused, 8);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(errorText("en", failed).rfind("Sounds/нет: ", 0), 0u) << errorText("en", failed);
    EXPECT_TRUE(pf::isNotFound(failed)) << errorText("en", failed);
  }

  // Without a thread and without a failure: nothing to report.
  flushQueue q(2, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  for (int i = 0; i < 6; ++i) q.add(in.value, numbered(i), "%s: %w", "Sounds/" + numbered(i));
  EXPECT_FALSE(q.finish());
}

TEST(flushQueue, writesOutPartsOfAFileStillBeingWritten) {
  test::tempDir dir("сброс-части");
  dir.write("new/000000", "");
  auto written = pf::openAppend(dir.at("new/000000"));
  ASSERT_FALSE(written.err) << written.err.message();
  const std::string block(65536, 'x');
  flushQueue q(2);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_FALSE(written.value.write(block.data(), block.size()));
    auto handle = written.value.duplicate();
    ASSERT_FALSE(handle.err) << handle.err.message();
    q.addPart(std::move(handle.value), static_cast<std::int64_t>(i * block.size()), "%s: %w", "Sounds/a.dat");
  }
  // The queue's handles are its own: the writer's stays usable and closes
  // on its own.
  ASSERT_FALSE(written.value.write(block.data(), block.size()));
  EXPECT_FALSE(q.finish());
  EXPECT_FALSE(written.value.close());
  EXPECT_EQ(dir.read("new/000000").size(), 5 * block.size());

  // A handle that cannot write out is a failure of that file.
  flushQueue broken(1);
  broken.addPart(pf::file(), 10, "%s: %w", "Sounds/b.dat");
  error failed = broken.finish();
  ASSERT_TRUE(failed);
  EXPECT_EQ(errorText("en", failed).rfind("Sounds/b.dat: ", 0), 0u) << errorText("en", failed);
}

TEST(flushQueue, neverFlushesThroughALink) {
  if (test::underWine()) GTEST_SKIP() << "file links are invisible to Wine; checked natively";
  test::tempDir dir("сброс-ссылка");
  dir.write("цель/файл", "outside");
  dir.mkdir("new");
  if (!dir.link("new/000000", dir.at("цель/файл"))) GTEST_SKIP() << "links cannot be made here";
  auto in = pf::openFolder(dir.at("new"));
  ASSERT_FALSE(in.err) << in.err.message();
  EXPECT_TRUE(in.value.syncFile("000000"));
  flushQueue q(2);
  q.add(in.value, "000000", "%s: %w", "Sounds/a.dat");
  error failed = q.finish();
  ASSERT_TRUE(failed);
  EXPECT_EQ(errorText("en", failed).rfind("Sounds/a.dat: ", 0), 0u) << errorText("en", failed);
}

}  // namespace
}  // namespace kestrova
