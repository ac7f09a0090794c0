// The printf-like formatter for the verbs the message catalogue uses:
// %s %v %w %q %d %08X %.1f %.2f and %%.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "language/error.h"

namespace kestrova {

// One argument of a format: text, a signed or unsigned integer, a
// floating-point number or an error.
struct formatArg {
  std::variant<std::string, std::int64_t, std::uint64_t, double, error> value;

  formatArg(std::string s) : value(std::move(s)) {}
  formatArg(std::string_view s) : value(std::string(s)) {}
  formatArg(const char* s) : value(std::string(s)) {}
  formatArg(int v) : value(static_cast<std::int64_t>(v)) {}
  formatArg(long v) : value(static_cast<std::int64_t>(v)) {}
  formatArg(long long v) : value(static_cast<std::int64_t>(v)) {}
  formatArg(unsigned v) : value(static_cast<std::uint64_t>(v)) {}
  formatArg(unsigned long v) : value(static_cast<std::uint64_t>(v)) {}
  formatArg(unsigned long long v) : value(static_cast<std::uint64_t>(v)) {}
  formatArg(double v) : value(v) {}
  formatArg(error e) : value(std::move(e)) {}
};

// Fills `format` in with `args`. %w prints like %v. A verb without an
// argument prints "[missing argument]", a verb the formatter does not know
// "[unknown verb %x: value]"; surplus arguments are ignored.
std::string formatText(std::string_view format, std::span<const formatArg> args);

template <class... A>
std::string formatf(std::string_view format, A&&... args) {
  const formatArg list[] = {formatArg(std::forward<A>(args))..., formatArg("")};
  return formatText(format, std::span<const formatArg>(list, sizeof...(A)));
}

// A quoted string literal: double quotes, backslash before " and \, escapes
// for control and non-printable characters; printable Unicode is kept.
std::string quote(std::string_view text);

}  // namespace kestrova
