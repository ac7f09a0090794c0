// Contents fetched in their optional forms through the real update: a delta
// against the installed file, the compressed form, the whole object, and
// every way a form can fail falling back to the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "core/catalog.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "served_fixture.h"
#include "support/client_fixture.h"
#include "text/paths.h"
#include "update/forms.h"
#include "update/frame.h"
#include "update/partial.h"
#include "update/run.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::patchSet;
using test::requiredFiles;
using test::updateServer;

// One zstd frame of `content` (content size in the header), made with the
// compressor built from the decoder's sources; `prefix` makes it a delta.
std::string zstdFrame(std::string_view content, int windowLog, std::string_view prefix = {}, int level = 19) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  EXPECT_NE(c, nullptr);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog)));
  if (!prefix.empty()) {
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size())));
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A text table of numbered lines; `edit` changes every line whose number is
// a multiple of it (0: none).
std::string textTable(int lines, int edit = 0) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    const bool edited = edit != 0 && i % edit == 0;
    out += "строка " + std::to_string(i) + "\t" + std::to_string((i * 7919) % 100003) + (edited ? "\tизменено" : "") +
           "\tтекст описания предмета номер " + std::to_string(i % 97) + "\n";
  }
  return out;
}

// What the catalog says of one form and what the store serves for it.
enum class served { good, corrupt, undecodable, otherBytes, wideWindow, missing };

struct formsRun : test::servedClient {
  const std::string path = "SysTextures/таблица.dat";
  const std::string before = textTable(20000);
  const std::string after = textTable(20000, 100);
  patchSet v1, v2;
  std::vector<updateProgress> calls;

  void SetUp() override {
    servedClient::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    v1.files = requiredFiles("v1");
    v1.files.push_back({path, before});
    v2.files = requiredFiles("v1");
    v2.files.push_back({path, after});
    v2.release = "second release";
  }

  std::string objects() const { return joinPath(joinPath(server.tree(), "downloads", "duskmoore-update"), "objects"); }

  // The object for a form, damaged as told; its catalog digest and size
  // are those of the bytes written, except for `corrupt`, whose bytes
  // change after they were listed.
  struct listed {
    std::string digest;
    std::int64_t size = 0;
  };
  listed serve(served how, std::string bytes) {
    listed out{sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())};
    if (how == served::corrupt) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    if (how != served::missing) test::writeFile(joinPath(objects(), out.digest), bytes);
    return out;
  }
  std::string formBytes(served how, bool delta) {
    const std::string_view prefix = delta ? std::string_view(before) : std::string_view();
    const int log = delta ? deltaWindowLog : compressedWindowLog;
    switch (how) {
      case served::undecodable: {
        std::string frame = zstdFrame(after, log, prefix);
        // A sound header and then blocks that make no sense.
        for (std::size_t i = 20; i < frame.size(); i += 3) frame[i] = static_cast<char>(frame[i] + 77);
        return frame;
      }
      case served::otherBytes:
        return zstdFrame(textTable(20000, 99), log, prefix);
      case served::wideWindow:
        return zstdFrame(after, compressedWindowLog + 2, prefix, 3);
      default:
        return zstdFrame(after, log, prefix);
    }
  }

  // Publishes v2 with the forms of `path` as given (nullopt: not listed).
  void publish(std::optional<served> delta, std::optional<served> compressed) {
    server.publish(key, v2);
    auto manifest = decodeCatalogJSON(v2.payload());
    ASSERT_FALSE(manifest.err) << manifest.err.message();
    for (updateFile& f : manifest.value.Files) {
      if (f.Path != path) continue;
      if (compressed) {
        listed l = serve(*compressed, formBytes(*compressed, false));
        f.Compressed = objectForm{std::string(formatZstd), l.digest, l.size};
        compressedDigest = l.digest;
      }
      if (delta) {
        listed l = serve(*delta, formBytes(*delta, true));
        f.Deltas.push_back({sha256Hex(before), l.digest, l.size});
        deltaDigest = l.digest;
      }
    }
    const std::string catalog = joinPath(joinPath(server.tree(), "downloads", "duskmoore-update"), "client-manifest.json");
    ASSERT_FALSE(platform::removeFile(catalog));
    test::writeFile(catalog, key.sign(encodeCatalogJSON(manifest.value)));
  }

  error run(const context& ctx = context::background()) {
    calls.clear();
    return updateClient(ctx, server.updateBase(), client.executable(), opts, [this](updateProgress p) { calls.push_back(p); });
  }
  // Requests for objects/<digest> on both hosts, and the body bytes sent.
  int asked(const std::string& digest) {
    if (digest.empty()) return 0;
    return server.cdn().count("/duskmoore-update/objects/" + digest) +
           server.origin().count("/downloads/duskmoore-update/objects/" + digest);
  }
  std::int64_t sent(const std::string& digest) {
    if (digest.empty()) return 0;
    return server.cdn().bytesSent("/duskmoore-update/objects/" + digest) +
           server.origin().bytesSent("/downloads/duskmoore-update/objects/" + digest);
  }

  std::string deltaDigest;
  std::string compressedDigest;
};

struct formCase {
  const char* name;
  std::optional<served> delta;
  std::optional<served> compressed;
  bool playerEdited;
  // The form that delivers the file: "delta", "compressed" or "whole".
  std::string delivers;
  // Forms asked for although they do not deliver.
  bool deltaTried;
  bool compressedTried;
};

struct formChoice : formsRun, ::testing::WithParamInterface<formCase> {};

// Each form chosen when it should be, and every failure of a form falling
// back to the next one; the update always ends verified, and the bytes
// counted are the bytes that came.
TEST_P(formChoice, EndsVerified) {
  const formCase& c = GetParam();
  client.install(v1);
  const std::string edited = textTable(20000, 50);
  if (c.playerEdited) client.put(path, edited);
  publish(c.delta, c.compressed);
  const error e = run();
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_EQ(client.get(path), after);

  const std::string whole = sha256Hex(after);
  EXPECT_EQ(asked(deltaDigest) > 0, c.delivers == "delta" || c.deltaTried);
  EXPECT_EQ(asked(compressedDigest) > 0, c.delivers == "compressed" || c.compressedTried);
  EXPECT_EQ(asked(whole) > 0, c.delivers == "whole");
  // What was fetched of the delivering form, and no more than once.
  const std::string& delivered = c.delivers == "delta" ? deltaDigest : c.delivers == "compressed" ? compressedDigest : whole;
  const std::int64_t deliveredSize =
      c.delivers == "whole" ? static_cast<std::int64_t>(after.size())
                            : platform::lstatEntry(joinPath(objects(), delivered)).value.size;
  EXPECT_EQ(sent(delivered), deliveredSize);
  if (c.delivers != "whole") {
    EXPECT_LT(deliveredSize, static_cast<std::int64_t>(after.size()) / 4);
  }

  ASSERT_FALSE(calls.empty());
  const updateProgress& last = calls.back();
  EXPECT_EQ(last.Phase, "finish");
  EXPECT_EQ(last.Received, last.Bytes) << "every planned byte came, and only those";
  if (!c.deltaTried && !c.compressedTried) {
    EXPECT_EQ(last.Received, deliveredSize);
  }
  std::int64_t earlier = 0;
  for (const updateProgress& p : calls) {
    EXPECT_GE(p.Received, earlier) << "the bar never goes back";
    earlier = p.Received;
  }
  // Nothing of the forms is left in the state folder.
  EXPECT_FALSE(test::exists(partialFolder(client.root())));
}

const formCase formCases[] = {
    {"DeltaAgainstTheInstalledFile", served::good, served::good, false, "delta", false, false},
    {"CompressedWithoutADelta", std::nullopt, served::good, false, "compressed", false, false},
    {"WholeWithoutForms", std::nullopt, std::nullopt, false, "whole", false, false},
    {"PlayerChangedTheBaseTakesCompressed", served::good, served::good, true, "compressed", false, false},
    {"CorruptCompressedObject", std::nullopt, served::corrupt, false, "whole", false, true},
    {"UndecodableCompressedObject", std::nullopt, served::undecodable, false, "whole", false, true},
    {"CompressedWindowOverTheLimit", std::nullopt, served::wideWindow, false, "whole", false, true},
    {"CompressedFormNotServed", std::nullopt, served::missing, false, "whole", false, true},
    {"DeltaDecodesToOtherBytes", served::otherBytes, served::good, false, "compressed", true, false},
    {"DeltaNotServed", served::missing, served::good, false, "compressed", true, false},
    {"CorruptDeltaAndCompressed", served::corrupt, served::corrupt, false, "whole", true, true},
};
INSTANTIATE_TEST_SUITE_P(forms, formChoice, ::testing::ValuesIn(formCases),
                         [](const ::testing::TestParamInfo<formCase>& param) { return std::string(param.param.name); });

// The base is hashed again when its delta is to be fetched: a file changed
// after the scan costs no delta, and the compressed form is fetched instead.
// (The apply then finds the file changed and puts everything back; the next
// run ends verified with the content decoded before.)
TEST_F(formsRun, ABaseChangedAfterTheScanCostsNoDelta) {
  client.install(v1);
  publish(served::good, served::good);
  const std::string edited = textTable(20000, 33);
  bool changed = false;
  const error e = updateClient(context::background(), server.updateBase(), client.executable(), opts,
                               [&](updateProgress p) {
                                 if (p.Phase == "download" && !changed) {
                                   client.put(path, edited);
                                   changed = true;
                                 }
                               });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(e) << "the apply refuses a file changed during the run";
  EXPECT_EQ(client.get(path), edited);
  EXPECT_EQ(asked(deltaDigest), 0);
  EXPECT_EQ(asked(compressedDigest), 1);
  EXPECT_EQ(asked(sha256Hex(after)), 0);

  // The content decoded in the first run was kept: nothing is fetched again.
  const error again = run();
  ASSERT_FALSE(again) << errorText("en", again);
  EXPECT_EQ(client.get(path), after);
  EXPECT_EQ(asked(deltaDigest), 0);
  EXPECT_EQ(asked(compressedDigest), 1);
  EXPECT_EQ(asked(sha256Hex(after)), 0);
}

// A compressed object cut off is resumed by Range in the next run, as a
// whole object is: only the rest is fetched, then decoded and verified.
TEST_F(formsRun, CompressedObjectResumesByRange) {
  client.install(v1);
  publish(std::nullopt, served::good);
  const std::string cdnPath = "/duskmoore-update/objects/" + compressedDigest;
  const std::int64_t size = platform::lstatEntry(joinPath(objects(), compressedDigest)).value.size;
  ASSERT_GT(size, 40000);
  const std::int64_t cut = size / 2;
  server.cdn().dripAfter(cdnPath, cut, 50);
  opts.http.limits.lowSpeedTime = 1500ms;
  auto first = withCancel(context::background());
  const error cancelled = updateClient(first.ctx, server.updateBase(), client.executable(), opts, [&](updateProgress p) {
    if (p.Phase == "download" && p.Received >= cut) first.cancel();
  });
  ASSERT_TRUE(is(cancelled, errCanceled)) << errorText("en", cancelled);
  const std::string kept = partialPath(partialFolder(client.root()), compressedDigest);
  const std::int64_t held = platform::lstatEntry(kept).value.size;
  EXPECT_GE(held, cut);
  EXPECT_LT(held, size);

  server.cdn().clear(cdnPath);
  const error e = run();
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_EQ(client.get(path), after);
  const auto heads = server.cdn().requestHeads(cdnPath);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("Range: bytes=" + std::to_string(held) + "-\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(asked(sha256Hex(after)), 0);
  EXPECT_EQ(calls.back().Received, size);
  EXPECT_EQ(calls.back().Resumed, held);
}

// The decoder on its own: the frame must be exactly the file the catalog
// describes, within the window limit; a delta needs its very base.
TEST(frameReading, OnlyTheDeclaredFileDecodes) {
  const std::string content = textTable(3000, 7);
  const std::string base = textTable(3000);
  auto decode = [](const std::string& frame, std::int64_t size, int log, std::string_view prefix = {}) {
    stringReader source(frame);
    frameReader r(source, size, log, prefix);
    return readAll(r, size + 1024);
  };
  const std::string frame = zstdFrame(content, 20);
  const auto size = static_cast<std::int64_t>(content.size());
  auto good = decode(frame, size, 20);
  ASSERT_FALSE(good.err) << good.err.message();
  EXPECT_EQ(good.value, content);

  const std::string delta = zstdFrame(content, 27, base);
  EXPECT_LT(delta.size(), frame.size());
  auto patched = decode(delta, size, 27, base);
  ASSERT_FALSE(patched.err) << patched.err.message();
  EXPECT_EQ(patched.value, content);

  std::string noSize = frame;
  {
    // The same content without its size in the header.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20);
    ZSTD_CStream* s = c;
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_compressStream2(s, &o, &in, ZSTD_e_end);
    ZSTD_freeCCtx(c);
    noSize = out.substr(0, o.pos);
  }
  struct bad {
    const char* why;
    std::string frame;
    std::int64_t size;
    int log;
    std::string prefix;
  };
  const bad cases[] = {
      {"declared size is not the catalog's", frame, size - 1, 20, ""},
      {"declared size is not the catalog's", frame, size + 1, 20, ""},
      {"no size in the header", noSize, size, 20, ""},
      {"cut short", frame.substr(0, frame.size() - 5), size, 20, ""},
      {"bytes after the frame", frame + "x", size, 20, ""},
      {"a second frame", frame + frame, size, 20, ""},
      {"window over the limit", zstdFrame(content, 23, {}, 3), size, 16, ""},
      {"delta without its base", delta, size, 27, ""},
      {"delta with another base", delta, size, 27, textTable(3000, 5)},
      {"not zstd at all", std::string(200, 'z'), size, 20, ""},
      {"empty", "", size, 20, ""},
  };
  for (const bad& b : cases) {
    SCOPED_TRACE(b.why);
    auto got = decode(b.frame, b.size, b.log, b.prefix);
    // Either the decoder refuses, or the bytes differ (a wrong base may
    // decode cleanly into other bytes: the digest then refuses them).
    if (!got.err) {
      EXPECT_NE(got.value, content);
    }
    if (std::string_view(b.why) != "delta with another base") {
      EXPECT_TRUE(got.err);
    }
    EXPECT_LE(static_cast<std::int64_t>(got.value.size()), b.size);
  }
}

// The base is taken only with the digest the delta was made for.
TEST_F(formsRun, TheBaseIsReadAndVerifiedInOnePass) {
  client.install(v1);
  auto read = readBase(context::background(), client.root(), path, sha256Hex(before), deltaFileLimit);
  ASSERT_FALSE(read.err) << read.err.message();
  EXPECT_EQ(read.value, before);
  EXPECT_TRUE(readBase(context::background(), client.root(), path, sha256Hex(after), deltaFileLimit).err);
  EXPECT_TRUE(readBase(context::background(), client.root(), path, sha256Hex(before), 1000).err)
      << "a base over the limit is not read";
  EXPECT_TRUE(readBase(context::background(), client.root(), "SysTextures/нет.dat", sha256Hex(before), deltaFileLimit).err);
}

}  // namespace
}  // namespace kestrova
