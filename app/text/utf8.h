// UTF-8 decoding and encoding shared by the case tables, the JSON reader, the
// formatter and the UTF-16 conversion at the Win32 boundary. An invalid
// sequence decodes as U+FFFD covering its longest prefix that could have
// started a valid sequence (at least one byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct decoded {
  char32_t code = replacement;
  std::size_t length = 1;
  bool valid = false;
};

// `surrogates` also accepts encoded surrogates (U+D800..U+DFFF, as WTF-8
// writes the unpaired ones that names on NTFS may hold).
inline decoded decode(std::string_view s, std::size_t at, bool surrogates = false) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return {b, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    code = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED && !surrogates) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    code = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (at + k >= s.size()) return {replacement, k, false};
    const unsigned char c = byte(at + k);
    if (c < lo || c > hi) return {replacement, k, false};
    lo = 0x80;
    hi = 0xBF;
    code = (code << 6) | (c & 0x3Fu);
  }
  return {code, k, true};
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends the character at byte `at` of `s` to `out` as it is, or U+FFFD in
// place of an invalid sequence there; returns the bytes it covered.
inline std::size_t appendValid(std::string& out, std::string_view s, std::size_t at) {
  const decoded d = decode(s, at);
  if (d.valid) {
    out.append(s.substr(at, d.length));
  } else {
    append(out, replacement);
  }
  return d.length;
}

}  // namespace kestrova::utf8
