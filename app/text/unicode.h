// Unicode case mapping from tables generated out of the Unicode Character
// Database at build time.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// Full lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string toLowerUnicode(std::string_view text);
// Simple case folding of UTF-8 text, for case-insensitive comparison.
std::string foldCase(std::string_view text);
// Whether a and b are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Upper-casing used for device-name tests (simple mapping).
std::string toUpperUnicode(std::string_view text);
// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// Whether a code point is white space (the Unicode White_Space property).
bool isWhiteSpace(char32_t c);
// `text` without the white space at both of its ends.
std::string_view trimSpace(std::string_view text);

}  // namespace kestrova
