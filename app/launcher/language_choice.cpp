#include "launcher/language_choice.h"

#include <array>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"

namespace kestrova {

namespace {

// White space as Unicode defines it, in UTF-8: the ASCII set and the
// multi-byte spaces an editor may leave around the word.
constexpr std::array<std::string_view, 17> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> moreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the white space that `text` starts (or, from the back, ends) with.
std::size_t spaceAt(std::string_view text, bool fromBack) {
  if (text.empty()) return 0;
  if (asciiSpace(fromBack ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view space) { return fromBack ? text.ends_with(space) : text.starts_with(space); };
  for (std::string_view space : wideSpaces) {
    if (matches(space)) return space.size();
  }
  for (std::string_view space : moreSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = spaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceAt(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::string languageClient(const std::string& root, std::string_view language) {
  return joinPath(root, isEnglish(language) ? "System-eu" : "System-ru", "L2.exe");
}

std::optional<std::string> languageInFile(std::string_view content) {
  const std::string_view word = trimSpace(content);
  if (word == "en" || word == "ru") return std::string(word);
  return std::nullopt;
}

std::optional<std::string> loadLanguageChoice(const std::string& root) {
  const std::string path = joinPath(root, languageFileName);
  if (safePath(path)) return std::nullopt;
  if (!regular(path)) return std::nullopt;
  result<std::string> content = readSafe(path, languageFileLimit);
  if (content.err || static_cast<std::int64_t>(content.value.size()) > languageFileLimit) return std::nullopt;
  return languageInFile(content.value);
}

error storeLanguageChoice(const std::string& root, const std::string& language) {
  const std::string path = joinPath(root, languageFileName);
  if (error e = safePath(path)) return e;
  result<platform::entryInfo> existing = platform::lstatEntry(path);
  if (existing.err) {
    if (!platform::isNotFound(existing.err)) return existing.err;
  } else if (existing.value.kind != platform::entryKind::regular || existing.value.reparsePoint) {
    return localizedError("файл настроек языка не является обычным файлом");
  }
  // A new file renamed over the old one: a crash leaves the earlier choice
  // or the new one, never a cut file.
  stringReader source(language + "\n");
  return platform::replaceSynced(path, source, std::string(languageFileName) + ".tmp-", 0600);
}

}  // namespace kestrova
