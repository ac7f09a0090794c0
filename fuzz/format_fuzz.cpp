// The formatter: any format with any arguments, and quoting, which must turn
// any bytes into one line of printable, valid UTF-8 between quotes.
#include <cstring>
#include <vector>

#include "text/unicode.h"
#include "language/format.h"
#include "support.h"

using namespace kestrova;

// Splits the input into a format string and a list of typed arguments, runs the formatter on them,
// then checks quoting on the whole input. The formatted result is discarded, so that part only
// finds crashes and failures inside the formatter. The quoting part compares actual results.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  // The format runs to the first NUL; the rest feeds the arguments.
  const std::size_t cut = std::min(input.find('\0'), input.size());
  const std::string_view format = input.substr(0, cut);
  std::string_view rest = cut < input.size() ? input.substr(cut + 1) : std::string_view();

  std::vector<formatArg> args;
  while (!rest.empty() && args.size() < 8) {
    const unsigned char tag = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    std::uint64_t bits = 0;
    const std::size_t n = std::min<std::size_t>(8, rest.size());
    std::memcpy(&bits, rest.data(), n);
    switch (tag % 5) {
      case 0: {
        // The tag also sets the length: 15 is a string (15 % 5 = 0) of up to 3 bytes.
        const std::size_t len = std::min<std::size_t>(tag / 5, rest.size());
        args.emplace_back(std::string(rest.substr(0, len)));
        rest.remove_prefix(len);
        // Skips the shared remove_prefix(n) below, since the string has already consumed its own
        // bytes.
        continue;
      }
      case 1: args.emplace_back(static_cast<long long>(bits)); break;
      case 2: args.emplace_back(static_cast<unsigned long long>(bits)); break;
      case 3: {
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        args.emplace_back(d);
        break;
      }
      default: args.emplace_back(newError(std::string(rest.substr(0, n)))); break;
    }
    rest.remove_prefix(n);
  }
  (void)formatText(format, args);

  const std::string q = quote(input);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(sanitizeUtf8(q) == q);
  for (const char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  FUZZ_CHECK(formatf("%q", input) == q);
  FUZZ_CHECK(formatf("%s", input) == input);
  return 0;
}
