#include "support/signed_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/crypto.h"
#include "core/envelope.h"
#include "core/paths.h"
#include "core/platform.h"
#include "language/reader.h"

namespace kestrova::testing {

releaseSigner::releaseSigner() {
  auto pair = ed25519Generate();
  EXPECT_FALSE(pair.err) << pair.err.message();
  seed_ = pair.value.seed;
  keyText_ = encodeHex(pair.value.publicKey) + "\n";
}

std::string releaseSigner::sign(std::string_view payload) const {
  auto signedEnvelope = signEnvelope(payload, seed_);
  EXPECT_FALSE(signedEnvelope.err) << signedEnvelope.err.message();
  return signedEnvelope.value;
}

launcherRelease releaseFor(std::string_view executable, std::string version) {
  return {launcherFamily, std::move(version), sha256Hex(executable), static_cast<std::int64_t>(executable.size())};
}

std::string fakeExecutable(std::string_view tag, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t state = 2166136261u;
  for (char c : tag) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    out.push_back(static_cast<char>(state >> 24));
  }
  return out;
}

namespace {

std::string systemTemp() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return ".";
  auto text = base.u8string();
  std::string out(text.begin(), text.end());
  while (out.size() > 1 && isPathSeparator(out.back())) out.pop_back();
  return out;
}

}  // namespace

scratchFolder::scratchFolder(std::string_view name) {
  auto base = platform::makeTempDir(systemTemp(), "kestrova-test-");
  EXPECT_FALSE(base.err) << base.err.message();
  path_ = joinPath(base.value, name);
  EXPECT_FALSE(platform::makeDir(path_)) << path_;
}

scratchFolder::~scratchFolder() {
  if (!path_.empty()) (void)platform::removeAll(parentDir(path_));
}

void writeFile(const std::string& path, std::string_view bytes) {
  auto created = platform::createTruncate(path);
  ASSERT_FALSE(created.err) << path << ": " << created.err.message();
  ASSERT_FALSE(created.value.write(bytes.data(), bytes.size()));
  ASSERT_FALSE(created.value.close());
}

std::string readFile(const std::string& path) {
  auto opened = platform::openRead(path);
  EXPECT_FALSE(opened.err) << path << ": " << opened.err.message();
  if (opened.err) return {};
  platform::fileReader source(opened.value);
  auto bytes = readAll(source, std::int64_t{1} << 40);
  EXPECT_FALSE(bytes.err);
  return bytes.value;
}

bool exists(const std::string& path) { return !platform::lstatEntry(path).err; }

}  // namespace kestrova::testing
