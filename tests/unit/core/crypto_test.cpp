#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/envelope.h"

namespace kestrova {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256Hasher h;
  const std::string chunk = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  h.update(chunk.data(), 10);
  h.update(chunk.data() + 10, chunk.size() - 10);
  EXPECT_EQ(h.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamsAReaderInChunks) {
  // A million 'a's, read through a reader that hands out odd-sized pieces.
  class pieces final : public reader {
   public:
    readResult read(char* buffer, std::size_t size) override {
      std::size_t n = std::min<std::size_t>({size, 7777, left_});
      std::fill(buffer, buffer + n, 'a');
      left_ -= n;
      return {n, {}};
    }

   private:
    std::size_t left_ = 1000000;
  } source;
  result<std::string> d = sha256Of(source);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PassesReadErrorsOn) {
  class failing final : public reader {
   public:
    readResult read(char*, std::size_t) override { return {0, newError("disk gone")}; }
  } source;
  result<std::string> d = sha256Of(source);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.message(), "disk gone");
}

}  // namespace
}  // namespace kestrova
