// The decoding path of the optional forms: a compressed object, or a delta
// against a fixed base (first input byte odd), fed to the frame reader in
// pieces of varying size. Whatever the bytes, the reader hands out at most
// the declared size, and a read that ends without error has handed out
// exactly that size, from a frame that declared it.
#include <algorithm>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "support.h"
#include "update/frame.h"

using namespace kestrova;

namespace {

// The base the delta seeds were made against (scripts/lib/fuzz_seeds.py
// writes the same lines).
const std::string& fuzzBase() {
  static const std::string base = [] {
    std::string out;
    for (int i = 0; i < 2000; ++i) out += "row " + std::to_string(i) + " value " + std::to_string(i * 7 % 1000) + "\n";
    return out;
  }();
  return base;
}

// Hands out its bytes in pieces whose sizes the input chose.
class piecesReader final : public reader {
 public:
  piecesReader(std::string_view data, unsigned char step) : data_(data), step_(step % 61 + 1) {}
  readResult read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, data_.size(), step_ * ++calls_});
    data_.copy(buffer, n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const bool delta = (data[0] & 1) != 0;
  const std::string_view frame = fuzz::bytes(data + 2, size - 2);
  // The catalog size: the one the frame declares when it is small enough,
  // otherwise one it cannot match.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  const std::int64_t expected = declared <= (4u << 20) ? static_cast<std::int64_t>(declared) : 1000;
  piecesReader source(frame, data[1]);
  frameReader r(source, expected, delta ? 27 : 20, delta ? std::string_view(fuzzBase()) : std::string_view());
  std::string out(64 * 1024, '\0');
  std::int64_t total = 0;
  for (;;) {
    readResult got = r.read(out.data(), std::min<std::size_t>(out.size(), 1 + data[1] * 97u));
    total += static_cast<std::int64_t>(got.count);
    FUZZ_CHECK(total <= expected);
    if (got.err) return 0;
    if (got.count == 0) break;
  }
  FUZZ_CHECK(total == expected);
  FUZZ_CHECK(declared == static_cast<unsigned long long>(expected));
  return 0;
}
