// Access to the update server and its CDN.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/catalog.h"
#include "core/options.h"
#include "platform/http.h"
#include "core/readers.h"
#include "language/context.h"
#include "language/reader.h"

namespace kestrova {

// Endpoints from the settings, each ending in "/".
std::string websiteBaseURL(const options& opts);    // https://SITE/
std::string downloadsBaseURL(const options& opts);  // https://SITE/downloads/
std::string updateBaseURL(const options& opts);     // https://SITE/downloads/duskmoore-update/
std::string cdnBaseURL(const options& opts);        // https://CDN/

// Points the settings at other servers (the operators' tool and tests); a
// "/" is added where missing, and empty text keeps the built-in host.
void setEndpoints(options& opts, const std::string& websiteBase, const std::string& cdnBase);

// The CDN mirror of a URL below the downloads base, or empty.
std::string cdnURL(const std::string& url, const options& opts);

// One request for the whole body, no fallback, made as `opts.http` says.
result<std::unique_ptr<httpResponse>> getUpdateDirect(const context& ctx, const std::string& url, const options& opts);
// One request, no fallback, for the body from byte `rangeStart` on (0: all
// of it). Succeeds with status 200, or 206 for a range; fails as
// getUpdateDirect does. `status` receives the answer's status whenever one
// came (0 otherwise), so callers can tell a server's answer from a network
// failure; `timedOut`, whether the request failed on a time-out of the
// transport (no connection or no answer in time).
result<std::unique_ptr<httpResponse>> getUpdateFrom(const context& ctx, const std::string& url,
                                                    std::int64_t rangeStart, const options& opts,
                                                    int* status = nullptr, bool* timedOut = nullptr);
// CDN first (for mirrored URLs), then the origin.
result<std::unique_ptr<httpResponse>> getUpdate(const context& ctx, const std::string& url, const options& opts);

// Turns read failures of a download (other than end of data and cancellation)
// into errServerUnavailable.
class networkReader final : public reader {
 public:
  networkReader(const context& ctx, reader& body) : ctx_(ctx), body_(body) {}
  readResult read(char* buffer, std::size_t size) override;
  // Whether the last failed read was a time-out of the transport.
  bool timedOut() const { return timedOut_; }

 private:
  context ctx_;
  reader& body_;
  bool timedOut_ = false;
};

struct fetchedCatalog {
  std::string envelope;
  updateManifest manifest;
};
result<fetchedCatalog> fetchManifest(const context& ctx, const std::string& updateBase, const options& opts);

}  // namespace kestrova
