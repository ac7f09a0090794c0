// Request URLs: what an https address sends, refused when anything in it
// could change the request line or its headers.
#include "platform/http.h"

#include <memory>

#include "language/format.h"
#include "language/messages.h"
#include "text/hex.h"

namespace kestrova {

namespace {

// The request builder's refusal of `url` for the reason in `russianFormat`,
// whose first verb is the URL.
template <class... A>
result<requestTarget> refused(std::string_view url, std::string_view russianFormat, A&&... args) {
  // The quoted URL is always the first argument, so a format's first %s takes it and any further
  // verb takes from `args`. The result carries an empty target beside the error.
  error localized = localizedError(russianFormat, quote(url), std::forward<A>(args)...);
  return {{}, error(std::make_shared<urlErrorValue>(*as<updaterError>(localized)))};
}

}  // namespace

// The first call builds the client, and the language makes that initialisation happen once even
// when threads race. The released pointer is never deleted, so the client stays usable while other
// static objects are destroyed at exit.
httpClient& sharedHttpClient() {
  static httpClient* client = makeHttpClient().release();  // lives for the process
  return *client;
}

// The URL is checked before the context, so a malformed address gives its own error even when the
// context is already done. `send` runs only after both checks pass.
result<std::unique_ptr<httpResponse>> httpClient::get(const context& ctx, const std::string& url,
                                                      const httpSettings& settings, std::int64_t rangeStart) {
  auto target = parseRequestURL(url);
  if (target.err) return {nullptr, target.err};
  if (error e = ctx.err()) return {nullptr, e};
  return send(ctx, url, target.value, settings, rangeStart);
}

result<requestTarget> parseRequestURL(std::string_view url) {
  // The whole URL is scanned first, fragment included, so a CR or LF is refused wherever it
  // stands. The byte must be unsigned: as a negative char, every byte of a Cyrillic letter would
  // pass for a control character.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return refused(url, "адрес запроса %s содержит пробел или управляющий символ");
  }
  std::size_t colon = url.find(':');
  // A slash before the first colon means that colon belongs to a path, as in "/a:b", and not to a
  // scheme.
  if (colon == std::string_view::npos || colon == 0 || url.find('/') < colon) {
    return refused(url, "в адресе запроса %s не указан протокол");
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "https") return refused(url, "адрес запроса %s: поддерживается только https, а не %s", quote(scheme));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return refused(url, "в адресе запроса %s не указан сервер");
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return refused(url, "адрес запроса %s не может содержать имя пользователя");
  requestTarget out;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused(url, "в адресе запроса %s неверный адрес IPv6");
    // The brackets are dropped here. "[]" gives an empty host, which the check after both branches
    // refuses.
    out.host = std::string(authority.substr(1, close - 1));
    for (char c : out.host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return refused(url, "в адресе запроса %s неверный адрес IPv6");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused(url, "в адресе запроса %s неверный порт");
      port = after.substr(1);
      if (port.empty()) return refused(url, "в адресе запроса %s неверный порт");
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it: "a:b:80" gives the host "a:b". With no colon, `p` is npos and the host is the
    // whole authority.
    std::size_t p = authority.rfind(':');
    out.host = std::string(authority.substr(0, p));
    if (p != std::string_view::npos) {
      port = authority.substr(p + 1);
      if (port.empty()) return refused(url, "в адресе запроса %s неверный порт");
    }
    for (char c : out.host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                c == '.' || c == '_';
      if (!ok) return refused(url, "в адресе запроса %s недопустимое имя сервера");
    }
  }
  if (out.host.empty()) return refused(url, "в адресе запроса %s не указан сервер");
  if (!port.empty()) {
    // Five digits at most keep `value` within 99999, so the sum cannot overflow before the range
    // check.
    if (port.size() > 5) return refused(url, "в адресе запроса %s неверный порт");
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refused(url, "в адресе запроса %s неверный порт");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return refused(url, "в адресе запроса %s неверный порт");
    out.port = value;
  }
  rest = rest.substr(0, rest.find('#'));
  // Only a missing path needs the slash: "?q=1" becomes "/?q=1", while a rest that starts with "/"
  // brings its own.
  if (rest.empty() || rest.front() == '?') out.target = "/";
  for (unsigned char c : rest) {
    // A two-byte UTF-8 letter becomes two percent groups. An existing "%" is ASCII and is copied
    // as it stands, so escapes already in the URL are not encoded twice.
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
