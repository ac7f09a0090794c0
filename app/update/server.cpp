#include "update/server.h"

#include "core/envelope.h"
#include "language/messages.h"

namespace kestrova {
namespace {

std::string withSlash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

}  // namespace

std::string websiteBaseURL(const options& opts) { return opts.websiteBase; }

std::string downloadsBaseURL(const options& opts) { return websiteBaseURL(opts) + "downloads/"; }

std::string updateBaseURL(const options& opts) { return downloadsBaseURL(opts) + "duskmoore-update/"; }

std::string cdnBaseURL(const options& opts) { return opts.cdnBase; }

void setEndpoints(options& opts, const std::string& websiteBase, const std::string& cdnBase) {
  const options builtIn;
  opts.websiteBase = websiteBase.empty() ? builtIn.websiteBase : withSlash(websiteBase);
  opts.cdnBase = cdnBase.empty() ? builtIn.cdnBase : withSlash(cdnBase);
}

std::string cdnURL(const std::string& url, const options& opts) {
  const std::string downloads = downloadsBaseURL(opts);
  if (!url.starts_with(downloads)) return {};
  // A CDN set to the origin's own downloads folder is no mirror.
  if (cdnBaseURL(opts) == downloads) return {};
  std::string_view rest = std::string_view(url).substr(downloads.size());
  bool mirrored = rest.starts_with("duskmoore-update/objects/") ||
                  (rest.starts_with("Kestrova-Updater-") && rest.ends_with(".exe"));
  if (!mirrored) return {};
  return cdnBaseURL(opts) + std::string(rest);
}

result<std::unique_ptr<httpResponse>> getUpdateDirect(const context& ctx, const std::string& url, const options& opts) {
  return getUpdateFrom(ctx, url, 0, opts);
}

result<std::unique_ptr<httpResponse>> getUpdateFrom(const context& ctx, const std::string& url,
                                                    std::int64_t rangeStart, const options& opts, int* answered,
                                                    bool* timedOut) {
  if (answered != nullptr) *answered = 0;
  auto sent = sharedHttpClient().get(ctx, url, opts.http, rangeStart);
  if (timedOut != nullptr) *timedOut = sent.err && isTimeout(sent.err);
  if (sent.err) {
    if (as<urlErrorValue>(sent.err) != nullptr) return {nullptr, sent.err};
    if (error e = ctx.err()) return {nullptr, e};
    return {nullptr, localizedError("%w: %v", errServerUnavailable, sent.err)};
  }
  int status = sent.value->status();
  if (answered != nullptr) *answered = status;
  if (status != 200 && !(status == 206 && rangeStart > 0)) {
    sent.value->close();
    return {nullptr, localizedError("%w: HTTP %d", errServerUnavailable, status)};
  }
  return sent;
}

result<std::unique_ptr<httpResponse>> getUpdate(const context& ctx, const std::string& url, const options& opts) {
  std::string mirror = cdnURL(url, opts);
  if (!mirror.empty()) {
    auto fromCdn = getUpdateDirect(ctx, mirror, opts);
    if (!fromCdn.err) return fromCdn;
    // The mirror's failure is never reported; only a done context stops the
    // fall-back to the origin.
    if (error e = ctx.err()) return {nullptr, e};
  }
  return getUpdateDirect(ctx, url, opts);
}

readResult networkReader::read(char* buffer, std::size_t size) {
  readResult r = body_.read(buffer, size);
  if (r.err && !is(r.err, errCanceled)) {
    // A connection that breaks while the player cancels is a cancellation,
    // not a server failure; a deadline that expires is a failure.
    if (error e = ctx_.err(); is(e, errCanceled)) {
      r.err = e;
    } else {
      timedOut_ = isTimeout(r.err);
      r.err = localizedError("%w: %v", errServerUnavailable, r.err);
    }
  }
  return r;
}

result<fetchedCatalog> fetchManifest(const context& ctx, const std::string& updateBase, const options& opts) {
  // The catalog is small: a server that takes longer than its bound for it
  // (a trickle just above the speed floor) counts as unreachable.
  options bounded = opts;
  bounded.http.overallLimit = std::min(opts.http.overallLimit, opts.bounds.catalog);
  auto response = getUpdate(ctx, updateBase + "client-manifest.json", bounded);
  if (response.err) return {{}, response.err};
  auto body = readAll(response.value->body(), static_cast<std::int64_t>(envelopeLimit) + 1);
  response.value->close();
  if (body.err) {
    // A read cut by the end of the context reads as that, as while sending,
    // so a cancelled run is not mistaken for an unreachable server.
    if (error e = ctx.err()) return {{}, e};
    return {{}, localizedError("%w: %v", errServerUnavailable, body.err)};
  }
  fetchedCatalog out;
  out.envelope = std::move(body.value);
  auto decoded = decodeManifest(out.envelope, opts);
  out.manifest = std::move(decoded.value);
  return {std::move(out), decoded.err};
}

}  // namespace kestrova
