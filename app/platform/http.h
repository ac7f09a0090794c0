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
#include "language/error.h"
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
result<requestTarget> parseRequestURL(std::string_view url);

}  // namespace kestrova
