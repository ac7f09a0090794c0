// Hexadecimal digits: bytes as text, numbers in a fixed width.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

// Two lower-case digits per byte.
std::string encodeHex(std::string_view bytes);
// Appends the low `digits` hexadecimal digits of `value`, most significant
// first.
void appendHex(std::string& out, std::uint64_t value, int digits, bool upperCase = false);
// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

}  // namespace kestrova
