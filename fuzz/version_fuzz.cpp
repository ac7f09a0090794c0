// Version texts: a non-zero number prints back as exactly the text it came
// from, and a text of that form always has a number.
#include <string>

#include "launcher/release.h"
#include "support.h"

using namespace kestrova;

namespace {

std::string printed(std::uint64_t n) {
  std::string out;
  for (int shift = 48; shift >= 0; shift -= 16) {
    if (!out.empty()) out += '.';
    out += std::to_string((n >> shift) & 0xFFFF);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::uint64_t n = versionNumber(input);
  if (n != 0) FUZZ_CHECK(printed(n) == input);
  if (size == 8) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | data[i];
    if (v != 0) FUZZ_CHECK(versionNumber(printed(v)) == v);
  }
  return 0;
}
