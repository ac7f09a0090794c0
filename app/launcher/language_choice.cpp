/*
 * Turns an interface language into the system folder and executable the game starts from, and
 * keeps the choice in a small file in the client root. Loading gives nothing on any failure, while
 * storing returns the error, so the caller can tell why a choice was not kept. Both stop at a path
 * that safePath rejects before they look at the entry itself.
 */
#include "launcher/language_choice.h"

#include "core/folder.h"
#include "core/verify.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "platform/platform.h"
#include "language/messages.h"

namespace kestrova {

std::string_view gameSystemFolder(std::string_view language) {
  return isRussian(language) ? "System-ru" : "System-eu";
}

std::string languageClient(const std::string& root, std::string_view language) {
  return joinPath(root, gameSystemFolder(language), "L2.exe");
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

// Pass "en" or "ru": languageInFile reads back nothing else.
error storeLanguageChoice(const std::string& root, const std::string& language) {
  const std::string path = joinPath(root, languageFileName);
  if (error e = safePath(path)) return e;
  result<platform::entryInfo> existing = platform::lstatEntry(path);
  if (existing.err) {
    // A missing file is the normal first store; after any other error the kind of the entry is
    // unknown, so nothing is replaced.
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
