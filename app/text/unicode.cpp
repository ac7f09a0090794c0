/*
 * Maps the letter case of UTF-8 text, compares it without regard to case, and trims or repairs it.
 * Text is decoded one code point at a time, looked up by binary search in sorted range tables, and
 * encoded again. Lower-casing alone also consults a table of special mappings, which can turn one
 * code point into several.
 */
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/utf8.h"

namespace kestrova {
namespace {

// A run of code points sharing one offset: every `stride`-th one from `first` through `last` maps
// to itself plus `delta`.
struct caseRange {
  char32_t first;
  char32_t last;
  unsigned char stride;
  int delta;
};

// A mapping to as many as three code points; zeros in `to` are unused places.
struct caseSpecial {
  char32_t code;
  char32_t to[3];
};

#include "text/unicode_tables.inc"

// Returns c itself when no range covers it. The table must be sorted by `first`, with no overlaps,
// because only one range is examined.
template <std::size_t N>
char32_t mapSimple(const caseRange (&table)[N], char32_t c) {
  // The last range that starts at or before c.
  const caseRange* end = table + N;
  const caseRange* it =
      std::upper_bound(table, end, c, [](char32_t v, const caseRange& r) { return v < r.first; });
  if (it == table) return c;
  --it;
  // With `first` 0x100 and stride 2, 0x102 is mapped but 0x101 is left alone, though it lies
  // inside the range.
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta);
}

// Each code point of `text` through one simple-mapping table.
template <std::size_t N>
std::string mapEach(std::string_view text, const caseRange (&table)[N]) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8::decoded d = utf8::decode(text, i);
    i += d.length;
    utf8::append(out, mapSimple(table, d.code));
  }
  return out;
}

const caseSpecial* lowerSpecialFor(char32_t c) {
  for (const caseSpecial& s : lowerSpecial) {
    // An entry with code 0 matches nothing, not even a c of 0.
    if (s.code == c && s.code != 0) return &s;
  }
  return nullptr;
}

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // ASCII needs neither decoding nor a table: "A" (65) becomes "a" (97).
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    utf8::decoded d = utf8::decode(text, i);
    i += d.length;
    // Special mappings go first, as the simple table can give only one code point.
    if (const caseSpecial* s = lowerSpecialFor(d.code)) {
      for (char32_t c : s->to) {
        if (c != 0) utf8::append(out, c);
      }
      continue;
    }
    utf8::append(out, mapSimple(lowerRanges, d.code));
  }
  return out;
}

std::string foldCase(std::string_view text) { return mapEach(text, foldRanges); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    utf8::decoded x = utf8::decode(a, i);
    utf8::decoded y = utf8::decode(b, j);
    i += x.length;
    j += y.length;
    // Equal code points skip both lookups. Invalid sequences all decode to U+FFFD, so two
    // different ones count as equal here.
    if (x.code != y.code && mapSimple(foldRanges, x.code) != mapSimple(foldRanges, y.code)) return false;
  }
  // If one text ran out first, it matched only the beginning of the other.
  return i == a.size() && j == b.size();
}

std::string toUpperUnicode(std::string_view text) { return mapEach(text, upperRanges); }

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) i += utf8::appendValid(out, text, i);
  return out;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const utf8::decoded d = utf8::decode(text, 0);
    // An invalid sequence ends the trimming and stays in the text.
    if (!d.valid || !isWhiteSpace(d.code)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is no continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const utf8::decoded d = utf8::decode(text, start);
    // The sequence must reach exactly to the end. For "a" and U+00A0 (61 C2 A0), `start` steps
    // back to 1, and 1 + 2 equals the size of 3, so both bytes go.
    if (!d.valid || start + d.length != text.size() || !isWhiteSpace(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace kestrova
