// The native HTTPS transport on libcurl. Each request runs on its own multi
// handle driven by the caller's thread: the body is pulled as it is read,
// with at most a small hand-off buffer held, and every wait on the network
// is a short poll that the request's context can wake at once.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/http.h"

// Debian's libcurl links librtmp, which links GnuTLS; GnuTLS then
// initializes itself as it is loaded (its configuration, its algorithm
// tables, p11-kit), although no request of ours ever uses it: requests are
// https only, over OpenSSL. The hook GnuTLS documents for programs that do
// not want that implicit start (its GNUTLS_SKIP_GLOBAL_INIT): a program
// that defines it and returns 1. Whatever would use GnuTLS calls its
// gnutls_global_init first, as RTMP over TLS does. The symbol has to be
// exported from the executable, which the linker does on its own: GnuTLS,
// among the libraries of the link, refers to it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the name is GnuTLS's
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

namespace kestrova {
namespace {

// curl's receive buffer. Over TLS each delivery is at most one record
// (16 KiB), so a larger buffer would only be memory nobody fills.
constexpr long receiveBuffer = 16 * 1024;
// Above this much unread data the transfer pauses until the reader catches
// up. Body data goes straight into the reader's buffer while a read waits;
// this holds only what arrives beside it, which is seldom more than a
// record. A lower limit would pause the transfer at every read, and each
// pause costs curl a copy of the held data and a round of its own.
constexpr std::size_t handOffLimit = 128 * 1024;
// The longest single wait; the context also wakes it early.
constexpr long pollStepMs = 250;

class curlErrorValue final : public errorValue {
 public:
  curlErrorValue(CURLcode code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
  std::string text_;
};

// Connections, TLS sessions and DNS answers shared by every request of the
// process, so that the objects of a run reuse open connections (and resume
// TLS sessions) instead of paying a handshake each. Lives for the process.
class sharedCache {
 public:
  sharedCache() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &sharedCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &sharedCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, d);
    }
  }
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<sharedCache*>(self)->mu_[static_cast<std::size_t>(data) % locks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<sharedCache*>(self)->mu_[static_cast<std::size_t>(data) % locks].unlock();
  }
  static constexpr std::size_t locks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mu_[locks];
};

CURLSH* sharedConnections() {
  static sharedCache* cache = new sharedCache();  // lives for the process
  return cache->handle();
}

// Lets the context wake a poll from another thread; outlives the response
// when a callback is still running while it is destroyed.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

class curlResponse final : public httpResponse, public reader {
 public:
  curlResponse(const context& ctx, const httpSettings& settings)
      : ctx_(ctx), overallLimit_(settings.overallLimit), caFile_(settings.caFile), limits_(settings.limits), floor_(limits_) {}
  ~curlResponse() override { close(); }

  error start(const std::string& url, std::int64_t rangeStart) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return newError("curl: cannot create a request");
    error_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(overallLimit_.count()));
    // The connect phase includes the TLS handshake.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    if (rangeStart > 0) {
      range_ = std::to_string(rangeStart) + "-";
      curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile_.c_str());
    // curl adds "Accept: */*" on its own; an empty value removes it.
    headers_ = curl_slist_append(nullptr, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &curlResponse::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &curlResponse::onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &curlResponse::onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, receiveBuffer);
    if (CURLSH* share = sharedConnections(); share != nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return newError("curl: cannot start a request");
    added_ = true;

    waker_ = std::make_shared<waker>();
    waker_->multi = multi_;
    wakeToken_ = ctx_.onDone([w = waker_] { w->wake(); });

    // Once the request is on its way, the answer has firstByte to begin.
    std::optional<clock::time_point> answerBy;
    while (!headersDone_ && !finished_) {
      if (error e = pump(true)) return e;
      if (!answerBy) {
        curl_off_t sent = 0;
        if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent > 0) {
          answerBy = clock::now() + limits_.firstByte;
        }
      } else if (!headersDone_ && !finished_ && clock::now() >= *answerBy) {
        return timedOut("no answer within " + std::to_string(limits_.firstByte.count()) + " ms");
      }
    }
    if (!headersDone_) return result_ == CURLE_OK ? newError("the server sent no answer") : failure();
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      length_ = static_cast<std::int64_t>(length);
    }
    return {};
  }

  reader& body() override { return *this; }

  void close() override {
    if (waker_) {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    wakeToken_.reset();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
    closed_ = true;
  }

  readResult read(char* buffer, std::size_t size) override {
    if (closed_) return {0, newError("read on a closed response body")};
    if (broken_) return {0, timedOut("the body stopped")};
    if (size == 0) return {};
    clock::time_point waitStart = clock::now();
    std::size_t n = takePending(buffer, size);
    for (;;) {
      if (error e = ctx_.err()) return {0, e};
      error e;
      if (n < size && !finished_) n += receiveInto(buffer + n, size - n, n == 0, e);
      if (n > 0) {
        if (!floor_.add(clock::now() - waitStart, static_cast<std::int64_t>(n))) return {0, tooSlow()};
        return {n, {}};
      }
      if (e) return {0, e};
      if (auto now = clock::now(); now - waitStart >= floor_.left()) {
        if (!floor_.add(now - waitStart, 0)) return {0, tooSlow()};
        waitStart = now;
      }
      if (finished_) return {0, result_ == CURLE_OK ? error() : failure()};
    }
  }

 private:
  // Copies out what curl delivered while nobody was reading.
  std::size_t takePending(char* buffer, std::size_t size) {
    std::size_t n = std::min(size, pending_.size() - offset_);
    if (n == 0) return 0;
    std::memcpy(buffer, pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) {
      pending_.clear();
      offset_ = 0;
    }
    return n;
  }

  // Lets curl write the body straight into the caller's buffer (what does
  // not fit waits in pending_) for as long as data is there without waiting
  // and the buffer has room; waits for the network only when mayWait and
  // nothing came yet. Returns the bytes written into the buffer.
  std::size_t receiveInto(char* buffer, std::size_t size, bool mayWait, error& err) {
    target_ = buffer;
    room_ = size;
    filled_ = 0;
    if (paused_) {
      paused_ = false;
      // Unpausing delivers the held data at once, from inside this call.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    while (!finished_ && !paused_ && room_ > 0) {
      const std::size_t before = filled_;
      if (error e = pump(false, mayWait && filled_ == 0)) {
        err = e;
        break;
      }
      if (filled_ == before) break;
    }
    const std::size_t got = filled_;
    target_ = nullptr;
    room_ = 0;
    filled_ = 0;
    return got;
  }

  // One round of the transfer: let curl work, then, unless that brought what
  // the caller waits for (the headers, or body data) or the caller may not
  // wait, wait for the socket, a wake-up from the context, or the next step.
  error pump(bool forHeaders, bool wait = true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return newError(std::string("curl: ") + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || paused_ || filled_ > 0 || pending_.size() > offset_ || (forHeaders && headersDone_) || !wait) {
      return ctx_.err();
    }
    if (error e = ctx_.err()) return e;
    long waitMs = pollStepMs;
    if (auto d = ctx_.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - clock::now()).count();
      waitMs = std::clamp<long>(static_cast<long>(left), 0, pollStepMs);
    }
    mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (mc != CURLM_OK) return newError(std::string("curl: ") + curl_multi_strerror(mc));
    return ctx_.err();
  }

  error timedOut(std::string text) const {
    return error(std::make_shared<curlErrorValue>(CURLE_OPERATION_TIMEDOUT, std::move(text)));
  }

  error tooSlow() {
    broken_ = true;
    return timedOut("the body arrived slower than " + std::to_string(limits_.lowSpeedBytes) + " bytes per second for " +
                    std::to_string(limits_.lowSpeedTime.count()) + " ms");
  }

  error failure() const {
    if (error e = ctx_.err()) return e;
    std::string text = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result_));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return error(std::make_shared<curlErrorValue>(result_, std::move(text)));
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<curlResponse*>(self);
    std::size_t n = size * count;
    // The blank line ends a header block; informational (1xx) blocks are
    // followed by the real answer.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(r->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        r->headersDone_ = true;
      } else {
        r->contentRange_.clear();
      }
      return n;
    }
    constexpr std::string_view name = "content-range:";
    std::string_view line(data, n);
    if (line.size() > name.size()) {
      bool match = true;
      for (std::size_t i = 0; i < name.size() && match; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == name[i];
      }
      if (match) {
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
          value.remove_suffix(1);
        }
        r->contentRange_ = std::string(value);
      }
    }
    return n;
  }

  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<curlResponse*>(self);
    std::size_t n = size * count;
    if (r->room_ > 0) {
      // A read is waiting: straight into its buffer, the rest kept.
      std::size_t k = std::min(n, r->room_);
      std::memcpy(r->target_ + r->filled_, data, k);
      r->filled_ += k;
      r->room_ -= k;
      if (k < n) r->pending_.append(data + k, n - k);
      return n;
    }
    if (r->pending_.size() - r->offset_ >= handOffLimit) {
      r->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    r->pending_.append(data, n);
    return n;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<curlResponse*>(self);
    return r->ctx_.done() ? 1 : 0;
  }

  context ctx_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  bool closed_ = false;
  char error_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<waker> waker_;
  std::shared_ptr<void> wakeToken_;

  std::chrono::milliseconds overallLimit_;
  std::string caFile_;
  httpTimeLimits limits_;
  speedFloor floor_;
  std::string range_;
  bool broken_ = false;
  bool headersDone_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  std::size_t offset_ = 0;
  // The buffer of the read under way, while curl may write into it.
  char* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
};

class curlClient final : public httpClient {
 public:
  curlClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

 protected:
  result<std::unique_ptr<httpResponse>> send(const context& ctx, const std::string& url, const requestTarget&,
                                             const httpSettings& settings, std::int64_t rangeStart) override {
    auto response = std::make_unique<curlResponse>(ctx, settings);
    if (error e = response->start(url, rangeStart)) return {nullptr, e};
    return {std::move(response), {}};
  }
};

}  // namespace

std::unique_ptr<httpClient> makeHttpClient() { return std::make_unique<curlClient>(); }

bool isTlsFailure(const error& err) {
  auto* e = as<curlErrorValue>(err);
  if (e == nullptr) return false;
  switch (e->code()) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

bool isTimeout(const error& err) {
  auto* e = as<curlErrorValue>(err);
  return e != nullptr && e->code() == CURLE_OPERATION_TIMEDOUT;
}

}  // namespace kestrova
