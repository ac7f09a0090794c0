/*
 * Writes numbers and bytes as hexadecimal text, with encodeHex using appendHex for each byte, and
 * reads single digits back.
 */
#include "text/hex.h"

namespace kestrova {
namespace {

constexpr char lowerDigits[] = "0123456789abcdef";
constexpr char upperDigits[] = "0123456789ABCDEF";

}  // namespace

std::string encodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

void appendHex(std::string& out, std::uint64_t value, int digits, bool upperCase) {
  const char* set = upperCase ? upperDigits : lowerDigits;
  // For 0x2f and two digits, shift 4 gives "2" and shift 0 gives "f". More than 16 digits would
  // shift past the value's 64 bits.
  for (int i = digits - 1; i >= 0; --i) out += set[(value >> (4 * i)) & 0xF];
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrova
