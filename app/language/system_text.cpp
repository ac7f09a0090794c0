#include "language/system_text.h"

#include <memory>

#include "language/format.h"
#include "language/messages.h"

namespace kestrova {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Blank runs become one space; no blank at either end or before a
// punctuation mark (what a dropped placeholder leaves behind).
std::string tidyBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    if ((c == '.' || c == ',' || c == ':' || c == ';' || c == '\n') && !out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    out += c;
  }
  return out;
}

struct winhttpText {
  long code;
  const char* russian;  // a catalogue key
};

// The failures a player meets when the server cannot be reached, by
// WinHTTP's numbers (winhttp.h); 10060 is the socket time-out that Wine
// passes on. Windows has texts for all of them, Wine none.
constexpr const char* certificateFailure = "ошибка защищённого соединения или сертификата сервера";
constexpr winhttpText winhttpTexts[] = {
    {12002, "сервер не ответил вовремя"},
    {10060, "сервер не ответил вовремя"},
    {12007, "имя сервера не найдено"},
    {12029, "не удалось подключиться к серверу"},
    {12030, "соединение с сервером прервано"},
    {12037, certificateFailure},
    {12038, certificateFailure},
    {12045, certificateFailure},
    {12157, certificateFailure},
    {12169, certificateFailure},
    {12170, certificateFailure},
    {12175, certificateFailure},
    {12179, certificateFailure},
};

}  // namespace

std::string fillInserts(std::string_view message, std::string_view insert) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c != '%' || i + 1 == message.size()) {
      out += c;
      continue;
    }
    const char next = message[i + 1];
    if (digit(next) && next != '0') {
      // %1 to %99, with an optional printf form between exclamation marks.
      std::size_t end = i + 2;
      if (end < message.size() && digit(message[end])) ++end;
      if (end < message.size() && message[end] == '!') {
        const std::size_t close = message.find('!', end + 1);
        if (close != std::string_view::npos) end = close + 1;
      }
      out += insert;
      i = end - 1;
      continue;
    }
    ++i;
    switch (next) {
      case '0':  // ends the message
        i = message.size();
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '%':
      case '.':
      case '!':
      case ' ':
        out += next;
        break;
      default:
        out += '%';
        out += next;
        break;
    }
  }
  std::string text = insert.empty() ? tidyBlanks(out) : out;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

error winhttpFailure(long code, std::string systemText) {
  if (!systemText.empty()) return systemError(code, std::move(systemText));
  for (const winhttpText& t : winhttpTexts) {
    if (t.code != code) continue;
    // The Russian text is the system error's own, so that the number stays
    // in the chain; the other languages render from the catalogue.
    constexpr const char* withNumber = "%v (WinHTTP %d)";
    error plain = systemError(code, formatf(withNumber, t.russian, code));
    return error(std::make_shared<updaterError>(
        std::move(plain), withNumber, std::vector<formatArg>{localizedError(t.russian), code}));
  }
  return systemError(code, "WinHTTP error " + std::to_string(code));
}

}  // namespace kestrova
