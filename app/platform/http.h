// The HTTPS transport of the platform: WinHTTP on Windows, libcurl natively.
// One shared client per process. Redirects are never followed, there is no
// cookie store, certificates are verified against the system's trusted roots
// (natively, a CA file may be named for tests), every request carries exactly
// one header of ours, "User-Agent: Kestrova-Duskmoore-Updater/1.0", and each
// request has an overall limit of 600 seconds covering connection, headers
// and the whole body. Cancellation of the request's context takes effect
// within about a second, also while the server has stopped sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "language/context.h"
#include "language/format.h"
#include "language/reader.h"

namespace kestrova {

inline constexpr const char* userAgent = "Kestrova-Duskmoore-Updater/1.0";
inline constexpr std::chrono::seconds requestLimit{600};

// An answer whose headers have arrived. The body is read through `body`;
// its read errors are the transport's own (a cut connection, a timeout, a
// body shorter than the declared length, or the context's error once it is
// done). Destroying the response closes it.
class httpResponse {
 public:
  virtual ~httpResponse() = default;
  virtual int status() const = 0;
  // The declared Content-Length, when the server sent one.
  virtual std::optional<std::int64_t> contentLength() const = 0;
  virtual reader& body() = 0;
  virtual void close() = 0;
};

class httpClient {
 public:
  virtual ~httpClient() = default;
  // Sends a GET and waits for the headers. A malformed URL fails with the
  // request builder's error; a transport failure with the transport's error;
  // a done context with the context's error.
  virtual result<std::unique_ptr<httpResponse>> get(const context& ctx, const std::string& url) = 0;
};

// The process-wide client.
httpClient& sharedHttpClient();

// Whether a transport error is a failed TLS handshake or certificate check
// (WinHTTP reports 12175 on Windows and 12157 under Wine).
bool isTlsFailure(const error& err);

// Test hooks (never used by the launcher): a CA bundle for the native client,
// and a shorter overall request limit (zero restores requestLimit).
void setHttpCaFile(const std::string& path);
void setHttpRequestLimit(std::chrono::milliseconds limit);

// The request builder's error for a URL that cannot be sent; callers pass it
// on unchanged instead of treating it as a network failure.
class urlErrorValue final : public errorValue {
 public:
  explicit urlErrorValue(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// What a request is sent to: host (IPv6 without brackets), port and the
// request target (path and query, "/" at least, bytes above 0x7F
// percent-encoded, no fragment).
struct requestTarget {
  std::string host;
  int port = 443;
  std::string target;
};

// Splits an https URL. Only https is spoken; user information, spaces and
// control characters are refused so that nothing in a URL can change what
// the request line or its headers say.
inline result<requestTarget> parseRequestURL(std::string_view url) {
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
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : rest) {
    if (c >= 0x80) {
      out.target += '%';
      out.target += hex[c >> 4];
      out.target += hex[c & 15];
    } else {
      out.target += static_cast<char>(c);
    }
  }
  return {std::move(out), {}};
}

}  // namespace kestrova
