// The HTTPS transport of the platform: WinHTTP on Windows, libcurl natively.
// One shared client per process. Redirects are never followed, there is no
// cookie store, certificates are verified against the system's trusted roots
// (natively, a CA file may be named for tests), every request carries exactly
// one header of ours, "User-Agent: Kestrova-Duskmoore-Updater/1.0" (a resumed
// download adds "Range"), and each request has an overall limit of 600
// seconds covering connection, headers and the whole body. Inside it, a real
// network needs shorter bounds: the connection and TLS handshake, the wait
// for the first byte of the answer, and a floor on the speed of the body (see
// httpTimeLimits). Cancellation of the request's context takes effect within
// about a second, also while the server has stopped sending.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "language/context.h"
#include "language/error.h"
#include "language/messages.h"
#include "language/reader.h"

namespace kestrova {

inline constexpr const char* userAgent = "Kestrova-Duskmoore-Updater/1.0";
inline constexpr std::chrono::seconds requestLimit{600};

// The bounds inside the overall limit. A server that accepts and never
// answers, or a body that trickles, ends as a transport failure instead of
// holding a request for the whole overall limit.
struct httpTimeLimits {
  // Connection and TLS handshake.
  std::chrono::milliseconds connect{15000};
  // From the request sent to the status line of the answer.
  std::chrono::milliseconds firstByte{30000};
  // The body is too slow when, over `lowSpeedTime` of waiting for it, fewer
  // than `lowSpeedBytes` per second arrived.
  std::chrono::milliseconds lowSpeedTime{30000};
  std::int64_t lowSpeedBytes = 1024;
};

// How the transport makes a request. A value made by default is the
// launcher's own: the overall limit of 600 seconds, the built-in inner
// bounds and the system's trusted roots. Tests and the operators' tool make
// their own (a shorter limit, bounds of a second, the CA of a test server).
struct httpSettings {
  // A CA bundle the native client trusts instead of the system's roots;
  // empty: the system's. WinHTTP trusts the system store only and ignores it.
  std::string caFile;
  // The overall limit of one request, connection, headers and body
  // (positive).
  std::chrono::milliseconds overallLimit{requestLimit};
  httpTimeLimits limits;
};

// Keeps the speed floor of one body: the time spent waiting for the network
// and the bytes that arrived in it, in windows of lowSpeedTime. Time spent by
// the reader between reads does not count, so a slow disk is not taken for
// a slow server.
class speedFloor {
 public:
  explicit speedFloor(const httpTimeLimits& limits) : limits_(limits) {}
  // Adds one wait and what it brought; false when the window closed below the floor.
  bool add(clock::duration waited, std::int64_t bytes) {
    waited_ += waited;
    bytes_ += bytes;
    if (waited_ < limits_.lowSpeedTime) return true;
    const double seconds = std::chrono::duration<double>(waited_).count();
    const bool fast = static_cast<double>(bytes_) >= static_cast<double>(limits_.lowSpeedBytes) * seconds;
    waited_ = {};
    bytes_ = 0;
    return fast;
  }
  // How long the current window may still wait without a byte.
  clock::duration left() const {
    return std::max<clock::duration>(clock::duration::zero(), limits_.lowSpeedTime - waited_);
  }

 private:
  httpTimeLimits limits_;
  clock::duration waited_{};
  std::int64_t bytes_ = 0;
};

// Where a resumed body starts: "Content-Range: bytes FIRST-LAST/TOTAL".
struct contentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

// Reads a Content-Range value of a 206 answer; nothing when it is not one
// exact byte range of a known total.
inline std::optional<contentRange> parseContentRange(std::string_view text) {
  auto number = [&](std::size_t& i, char end) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (v > (INT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || (end != '\0' && (i >= text.size() || text[i] != end))) return std::nullopt;
    if (end != '\0') ++i;
    return v;
  };
  if (!text.starts_with("bytes ")) return std::nullopt;
  std::size_t i = 6;
  auto first = number(i, '-');
  auto last = first ? number(i, '/') : std::nullopt;
  auto total = last ? number(i, '\0') : std::nullopt;
  if (!total || i != text.size() || *last < *first || *last >= *total) return std::nullopt;
  return contentRange{*first, *last, *total};
}

// An answer whose headers have arrived. The body is read through `body`;
// its read errors are the transport's own (a cut connection, a timeout, a
// body shorter than the declared length, or the context's error once it is
// done). Destroying the response closes it.
class httpResponse {
 public:
  virtual ~httpResponse() = default;
  int status() const { return status_; }
  // The declared Content-Length, when the server sent one.
  std::optional<std::int64_t> contentLength() const { return length_; }
  // The Content-Range header as sent (empty when there was none).
  std::string contentRangeText() const { return contentRange_; }
  virtual reader& body() = 0;
  virtual void close() = 0;

 protected:
  // What the headers said, filled in by the transport as they arrive.
  int status_ = 0;
  std::optional<std::int64_t> length_;
  std::string contentRange_;
};

// The request builder's error for a URL that cannot be sent, in both
// languages; callers pass it on unchanged instead of treating it as a
// network failure.
class urlErrorValue final : public updaterError {
 public:
  explicit urlErrorValue(const updaterError& localized) : updaterError(localized) {}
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

class httpClient {
 public:
  virtual ~httpClient() = default;
  // Sends a GET and waits for the headers. A malformed URL fails with the
  // request builder's error; a transport failure with the transport's error;
  // a done context with the context's error. A positive `rangeStart` asks
  // for the body from that byte on ("Range: bytes=N-"); the answer may still
  // be the whole body (200). `settings` holds the request's limits and trust.
  result<std::unique_ptr<httpResponse>> get(const context& ctx, const std::string& url, const httpSettings& settings,
                                            std::int64_t rangeStart = 0);

 protected:
  // The transport's part of get, for a URL the request builder accepted as
  // `target`, while the context still runs.
  virtual result<std::unique_ptr<httpResponse>> send(const context& ctx, const std::string& url,
                                                     const requestTarget& target, const httpSettings& settings,
                                                     std::int64_t rangeStart) = 0;
};

// The process-wide client.
httpClient& sharedHttpClient();
// A new client of this platform's transport (libcurl natively, WinHTTP on
// Windows); sharedHttpClient makes the one the process uses.
std::unique_ptr<httpClient> makeHttpClient();

// Whether a transport error is a failed TLS handshake or certificate check
// (WinHTTP reports 12175 on Windows and 12157 under Wine).
bool isTlsFailure(const error& err);

// Whether a transport error is a time-out: no connection, no answer, or a
// body too slow, within the request's bounds.
bool isTimeout(const error& err);

}  // namespace kestrova
