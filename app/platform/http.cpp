// Request URLs: what an https address sends, refused when anything in it
// could change the request line or its headers.
#include "platform/http.h"

#include <memory>

#include "language/format.h"
#include "text/hex.h"

namespace kestrova {

result<requestTarget> parseRequestURL(std::string_view url) {
  auto fail = [&](std::string_view why) -> result<requestTarget> {
    return {{}, error(std::make_shared<urlErrorValue>("parse " + quote(url) + ": " + std::string(why)))};
  };
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return fail("invalid character in URL");
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.find('/') < colon) return fail("missing protocol scheme");
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "https") return fail("unsupported protocol scheme " + quote(scheme));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("missing host");
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
  requestTarget out;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    for (char c : out.host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return fail("invalid IPv6 host");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port");
      port = after.substr(1);
      if (port.empty()) return fail("invalid port");
    }
  } else {
    std::size_t p = authority.rfind(':');
    out.host = std::string(authority.substr(0, p));
    if (p != std::string_view::npos) {
      port = authority.substr(p + 1);
      if (port.empty()) return fail("invalid port");
    }
    for (char c : out.host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                c == '.' || c == '_';
      if (!ok) return fail("invalid character in host name");
    }
  }
  if (out.host.empty()) return fail("missing host");
  if (!port.empty()) {
    if (port.size() > 5) return fail("invalid port");
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("invalid port");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return fail("invalid port");
    out.port = value;
  }
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') out.target = "/";
  for (unsigned char c : rest) {
    if (c >= 0x80) {
      out.target += '%';
      appendHex(out.target, c, 2, true);
    } else {
      out.target += static_cast<char>(c);
    }
  }
  return {std::move(out), {}};
}

}  // namespace kestrova
