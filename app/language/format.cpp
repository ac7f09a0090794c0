/*
 * Builds text from a format and typed arguments, and quotes strings for display. formatText()
 * scans the format once, left to right, and hands each verb the next argument; valueText(),
 * fixed() and quote() render it. A missing argument or an unknown verb leaves a bracketed note in
 * the output, so formatting an error message does not itself produce an error. No state is kept
 * between calls.
 */
#include "language/format.h"

#include <charconv>
#include <cstdio>

#include "text/hex.h"
#include "text/utf8.h"

namespace kestrova {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<long, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const utf8::decoded d = utf8::decode(s, i);
  if (!d.valid) return {-1, 1};
  return {static_cast<long>(d.code), d.length};
}

bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen (format character)
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under
  // the mask, as the lowest bit is ignored.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;
  return true;
}

std::string valueText(const formatArg& a) {
  struct visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1"; 64 bytes are ample for that.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const error& e) const { return e ? e.message() : "no error"; }
  };
  return std::visit(visitor{}, a.value);
}

// The largest double has 309 digits before the point, so the precisions 1 and 2 that formatText()
// passes fit in the buffer. The error branch matters for much larger precisions.
std::string fixed(double v, int precision) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) return "[number out of range]";
  return std::string(buf, r.ptr);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    // An invalid byte is escaped by itself and the scan moves on by one, so a damaged sequence
    // cannot swallow the valid characters after it.
    if (cp < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          appendHex(out, static_cast<unsigned long>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<unsigned long>(cp), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<unsigned long>(cp), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatText(std::string_view f, std::span<const formatArg> args) {
  std::string out;
  std::size_t next = 0;
  // Arguments are handed out strictly in order, and null means they have run out. "%%" does not
  // come here, so it uses up no argument.
  auto take = [&]() -> const formatArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A lone percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == f.size()) {
      out += c;
      continue;
    }
    std::string_view rest = f.substr(i + 1);
    auto verb = [&](std::string_view v) { return rest.substr(0, v.size()) == v; };
    if (verb("%")) {
      out += '%';
      i += 1;
      continue;
    }
    std::size_t len = 1;
    std::string spec;
    // The verbs of three characters are tried first, as the fallback takes a single character and
    // would split "08X" after its 0.
    if (verb("08X")) {
      len = 3, spec = "08X";
    } else if (verb(".1f")) {
      len = 3, spec = ".1f";
    } else if (verb(".2f")) {
      len = 3, spec = ".2f";
    } else {
      spec = std::string(1, rest[0]);
    }
    // Leaves i on the verb's last character, and the loop's own step moves past it: for "%.1f" at
    // 0, i becomes 3 and then 4.
    i += len;
    // Taken before the verb is recognised, so an unknown verb still uses up its argument and later
    // verbs keep theirs.
    const formatArg* a = take();
    char v = spec.back();
    if (!a) {
      out += "[missing argument]";
      continue;
    }
    if (spec == "s" || spec == "v" || spec == "w") {
      out += valueText(*a);
    } else if (spec == "q") {
      out += quote(valueText(*a));
    } else if (spec == "d") {
      if (auto* d = std::get_if<double>(&a->value)) {
        out += "[not an integer: " + valueText(*a) + "]";
        (void)d;
      } else {
        out += valueText(*a);
      }
    } else if (spec == "08X") {
      std::uint64_t u = 0;
      if (auto* s64 = std::get_if<std::int64_t>(&a->value)) u = static_cast<std::uint64_t>(*s64);
      if (auto* u64 = std::get_if<std::uint64_t>(&a->value)) u = *u64;
      char buf[32];
      // Just the low 32 bits are printed, so a negative code keeps its usual form: -1 becomes
      // FFFFFFFF, not sixteen digits.
      std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(u & 0xFFFFFFFFull));
      out += buf;
    } else if (spec == ".1f" || spec == ".2f") {
      double d = 0;
      if (auto* p = std::get_if<double>(&a->value)) d = *p;
      if (auto* s64 = std::get_if<std::int64_t>(&a->value)) d = static_cast<double>(*s64);
      if (auto* u64 = std::get_if<std::uint64_t>(&a->value)) d = static_cast<double>(*u64);
      out += fixed(d, spec == ".1f" ? 1 : 2);
    } else {
      out += "[unknown verb %";
      out += v;
      out += ": " + valueText(*a) + "]";
    }
  }
  return out;
}

}  // namespace kestrova
