// Base64 and hexadecimal: whatever decodes re-encodes to a text that decodes
// to the same bytes, and any bytes survive an encode and decode.
#include <algorithm>

#include "core/catalog.h"
#include "core/envelope.h"
#include "support.h"
#include "text/hex.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  result<std::string> back = decodeBase64(encodeBase64(input));
  FUZZ_CHECK(!back.err && back.value == input);
  FUZZ_CHECK(encodeBase64(input).size() == (input.size() + 2) / 3 * 4);

  result<std::string> decoded = decodeBase64(input);
  if (!decoded.err) {
    // Padding is required, so the text without line breaks is exactly the
    // length of the canonical encoding.
    const std::size_t kept = static_cast<std::size_t>(
        std::count_if(input.begin(), input.end(), [](char c) { return c != '\r' && c != '\n'; }));
    FUZZ_CHECK(kept == encodeBase64(decoded.value).size());
    result<std::string> again = decodeBase64(encodeBase64(decoded.value));
    FUZZ_CHECK(!again.err && again.value == decoded.value);
  }

  result<std::string> hexBack = decodeHex(encodeHex(input));
  FUZZ_CHECK(!hexBack.err && hexBack.value == input);
  result<std::string> hex = decodeHex(input);
  if (!hex.err) {
    std::string lower(input);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    FUZZ_CHECK(encodeHex(hex.value) == lower);
  }
  if (validHash(input)) {
    FUZZ_CHECK(input.size() == 64);
    FUZZ_CHECK(std::all_of(input.begin(), input.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
  return 0;
}
