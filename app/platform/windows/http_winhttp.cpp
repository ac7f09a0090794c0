// The Windows HTTPS transport on WinHTTP, in asynchronous mode. Every
// operation is started and then waited for together with the request's
// context, so a cancelled or expired request returns at once even while the
// server has stopped sending (closing a handle does not interrupt a blocked
// call everywhere). The state that WinHTTP writes into (completion results
// and the read buffer) is shared with the status callback and lives until
// WinHTTP reports the handle closed, so an abandoned operation can finish
// harmlessly later.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "language/system_text.h"
#include "platform/http.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace kestrova {
namespace {

constexpr DWORD readBufferSize = 64 * 1024;

// WinHTTP's own message for its error codes (they live in winhttp.dll), the
// system's for the others; when neither has one, our own text.
error httpError(DWORD code) {
  return winhttpFailure(static_cast<long>(code), systemMessage(code, {}, GetModuleHandleW(L"winhttp.dll")));
}

struct sessionStore {
  std::mutex mu;
  HINTERNET session = nullptr;
};

sessionStore& config() {
  static sessionStore* s = new sessionStore();  // lives for the process, like the session
  return *s;
}

// The one session of the process, opened on first use and never closed.
// Automatic proxy discovery honours the player's proxy and PAC settings;
// systems that do not know it get the default proxy configuration.
result<HINTERNET> session() {
  std::lock_guard lock(config().mu);
  if (config().session != nullptr) return {config().session, {}};
  std::wstring agent = wide(userAgent);
  HINTERNET h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (h == nullptr) {
    h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (h == nullptr) return {nullptr, httpError(GetLastError())};
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  config().session = h;
  return {h, {}};
}

// What the status callback shares with the waiting side.
struct requestState {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;
  DWORD failure = 0;
  DWORD bytes = 0;
  std::vector<char> buffer = std::vector<char>(readBufferSize);
};

using stateHolder = std::shared_ptr<requestState>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<stateHolder*>(context);
  if (holder == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;  // nothing is called for this handle any more
    return;
  }
  requestState& s = **holder;
  std::lock_guard lock(s.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      s.bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s.failure = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      if (s.failure == 0) s.failure = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  s.completed = true;
  s.cv.notify_all();
}

// WinHTTP's own handles: sessions, connections, requests.
struct internetTraits {
  using type = HINTERNET;
  static HINTERNET null() { return nullptr; }
  static bool valid(HINTERNET h) { return h != nullptr; }
  static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using internetHandle = win::genericHandle<internetTraits>;

class winhttpResponse final : public httpResponse, public reader {
 public:
  winhttpResponse(const context& ctx, const httpSettings& settings)
      : ctx_(ctx),
        limit_(clock::now() + settings.overallLimit),
        limits_(settings.limits),
        floor_(limits_),
        state_(std::make_shared<requestState>()) {
    wakeToken_ = ctx_.onDone([s = state_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
  }
  ~winhttpResponse() override { close(); }

  error start(HINTERNET session, const requestTarget& target, std::int64_t rangeStart) {
    connect_.reset(
        WinHttpConnect(session, wide(target.host).c_str(), static_cast<INTERNET_PORT>(target.port), 0));
    if (!connect_) return httpError(GetLastError());
    request_.reset(WinHttpOpenRequest(connect_.get(), L"GET", wide(target.target).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request_) return httpError(GetLastError());

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies)) {
      return httpError(GetLastError());
    }
    // WinHTTP's own time-outs are a back-stop only: each phase is bounded
    // by await() below, which also sees the context.
    auto bound = [](std::chrono::milliseconds a, std::chrono::milliseconds b) {
      return static_cast<int>(std::min<long long>(std::max(a, b).count() + 5000, 0x7FFFFFFF));
    };
    int connectMs = bound(limits_.connect, limits_.connect);
    int receiveMs = bound(limits_.firstByte, limits_.lowSpeedTime);
    if (!WinHttpSetTimeouts(request_.get(), connectMs, connectMs, connectMs, receiveMs)) return httpError(GetLastError());

    std::wstring headers;
    if (rangeStart > 0) headers = L"Range: bytes=" + std::to_wstring(rangeStart) + L"-\r\n";

    // The callback owns one reference to the state until the handle closes.
    auto* holder = new stateHolder(state_);
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
      DWORD e = GetLastError();
      delete holder;
      return httpError(e);
    }
    if (WinHttpSetStatusCallback(request_.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD e = GetLastError();
      closeHandles();
      delete holder;
      return httpError(e);
    }

    begin();
    // Connecting, the TLS handshake and sending the request.
    if (!WinHttpSendRequest(request_.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, value)) {
      return httpError(GetLastError());
    }
    if (error e = await(clock::now() + limits_.connect)) return e;
    begin();
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) return httpError(GetLastError());
    if (error e = await(clock::now() + limits_.firstByte)) return e;

    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return httpError(GetLastError());
    }
    status_ = static_cast<int>(code);
    wchar_t text[32] = {};
    size = sizeof text - sizeof(wchar_t);
    if (WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      std::int64_t value64 = 0;
      bool digits = text[0] != L'\0';
      for (const wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p < L'0' || *p > L'9' || value64 > (INT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        value64 = value64 * 10 + (*p - L'0');
      }
      if (digits) length_ = value64;
    }
    wchar_t range[128] = {};
    size = sizeof range - sizeof(wchar_t);
    if (WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_RANGE, WINHTTP_HEADER_NAME_BY_INDEX, range, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      contentRange_ = narrow(std::wstring_view(range, size / sizeof(wchar_t)));
    }
    return {};
  }

  reader& body() override { return *this; }

  void close() override {
    closeHandles();
    closed_ = true;
  }

  readResult read(char* buffer, std::size_t size) override {
    if (closed_) return {0, newError("read on a closed response body")};
    if (broken_) return {0, broken_};
    if (size == 0 || ended_) return {};
    if (error e = ctx_.err()) return {0, e};
    // A body that keeps coming fast enough for every read still ends at the
    // overall limit.
    if (clock::now() >= limit_) return {0, fail(httpError(ERROR_WINHTTP_TIMEOUT))};
    // The speed floor: a window that closes with too few bytes ends the
    // body; one that closes fast enough starts the next.
    clock::time_point waitStart = clock::now();
    auto slowBody = [&](clock::time_point& until) {
      auto now = clock::now();
      if (!floor_.add(now - waitStart, 0)) return false;
      waitStart = now;
      until = now + floor_.left();
      return true;
    };
    if (available_ == 0) {
      begin();
      if (!WinHttpQueryDataAvailable(request_.get(), nullptr)) return {0, fail(httpError(GetLastError()))};
      if (error e = await(waitStart + floor_.left(), slowBody)) return {0, fail(e)};
      available_ = state_->bytes;
      if (available_ == 0) return end();
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, available_, readBufferSize}));
    begin();
    if (!WinHttpReadData(request_.get(), state_->buffer.data(), want, nullptr)) {
      return {0, fail(httpError(GetLastError()))};
    }
    if (error e = await(clock::now() + floor_.left(), slowBody)) return {0, fail(e)};
    DWORD got = std::min(state_->bytes, want);
    if (got == 0) return end();
    if (!floor_.add(clock::now() - waitStart, got)) return {0, fail(httpError(ERROR_WINHTTP_TIMEOUT))};
    std::memcpy(buffer, state_->buffer.data(), got);
    available_ -= got;
    received_ += got;
    return {got, {}};
  }

 private:
  void begin() {
    std::lock_guard lock(state_->mu);
    state_->completed = false;
    state_->failure = 0;
    state_->bytes = 0;
  }

  // Waits for the operation in flight, at most until `phaseEnd` (which
  // `extend`, when given, may move on instead of failing). When the context
  // is done or the time is up, the operation is abandoned: the handles close
  // and WinHTTP finishes it into the shared state whenever it gets to it.
  error await(clock::time_point phaseEnd, const std::function<bool(clock::time_point&)>& extend = {}) {
    error outcome;
    {
      std::unique_lock lock(state_->mu);
      while (!state_->completed) {
        outcome = ctx_.err();
        if (outcome) break;
        auto now = clock::now();
        if (now >= phaseEnd && !(extend && extend(phaseEnd))) {
          outcome = httpError(ERROR_WINHTTP_TIMEOUT);
          break;
        }
        if (now >= limit_) {
          outcome = httpError(ERROR_WINHTTP_TIMEOUT);
          break;
        }
        auto until = std::min({limit_, phaseEnd, now + std::chrono::seconds(1)});
        if (auto d = ctx_.deadline()) until = std::min(until, *d);
        state_->cv.wait_until(lock, until);
      }
      if (!outcome && state_->failure != 0) {
        outcome = ctx_.err();
        if (!outcome) outcome = httpError(state_->failure);
      }
    }
    if (outcome) closeHandles();
    return outcome;
  }

  readResult end() {
    ended_ = true;
    if (length_ && received_ < *length_) {
      // A body cut short can end like a complete one; only the declared
      // length tells them apart.
      return {0, fail(httpError(ERROR_WINHTTP_CONNECTION_ERROR))};
    }
    return {};
  }

  error fail(error e) {
    broken_ = e;
    return e;
  }

  void closeHandles() {
    request_.reset();
    connect_.reset();
  }

  context ctx_;
  clock::time_point limit_;
  httpTimeLimits limits_;
  speedFloor floor_;
  stateHolder state_;
  std::shared_ptr<void> wakeToken_;
  internetHandle connect_;
  internetHandle request_;
  bool closed_ = false;
  bool ended_ = false;
  error broken_;
  std::int64_t received_ = 0;
  DWORD available_ = 0;
};

class winhttpClient final : public httpClient {
 protected:
  result<std::unique_ptr<httpResponse>> send(const context& ctx, const std::string&, const requestTarget& target,
                                             const httpSettings& settings, std::int64_t rangeStart) override {
    auto s = session();
    if (s.err) return {nullptr, s.err};
    // WinHTTP trusts the system store only: settings.caFile has no say here.
    auto response = std::make_unique<winhttpResponse>(ctx, settings);
    if (error e = response->start(s.value, target, rangeStart)) return {nullptr, e};
    return {std::move(response), {}};
  }
};

}  // namespace

std::unique_ptr<httpClient> makeHttpClient() { return std::make_unique<winhttpClient>(); }

bool isTlsFailure(const error& err) {
  // 12157 is what Wine reports where Windows says 12175.
  for (long code : {ERROR_WINHTTP_SECURE_FAILURE, ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
                    ERROR_WINHTTP_SECURE_INVALID_CA, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
                    ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_INVALID_CERT,
                    ERROR_WINHTTP_SECURE_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE}) {
    if (hasSystemCode(err, code)) return true;
  }
  return false;
}

bool isTimeout(const error& err) { return hasSystemCode(err, ERROR_WINHTTP_TIMEOUT); }

}  // namespace kestrova
