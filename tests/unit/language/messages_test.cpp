#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "language/context.h"
#include "language/messages.h"
#include "language/system_text.h"
#include "language/translations.h"

namespace kestrova {
namespace {

std::string verbsOf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    out += s[i + 1];
    ++i;
  }
  return out;
}

TEST(Catalogue, EveryRowHasEveryLanguageWithTheKeysVerbs) {
  std::set<std::string_view> keys;
  for (const catalogueRow& row : catalogueRows()) {
    ASSERT_NE(row[0], nullptr);
    EXPECT_TRUE(keys.insert(row[0]).second) << "twice: " << row[0];
    EXPECT_EQ(catalogueRowOf(row[0]), &row);
    for (std::size_t column = 1; column < languageCount; ++column) {
      const char* shown = row[column];
      if (shown == nullptr) {
        ADD_FAILURE() << "no " << languages[column].code << " text for: " << row[0];
        continue;
      }
      EXPECT_EQ(verbsOf(row[0]), verbsOf(shown)) << languages[column].code << ": " << row[0];
      EXPECT_EQ(text(languages[column].code, row[0]), shown);
    }
  }
  EXPECT_EQ(catalogueRowOf("not a key"), nullptr);
}

// Every text the program shows is written in Russian, so every string
// literal of app/ and tools/ with a Cyrillic letter in it is a key (adjacent
// literals are one). Each must have an entry in every language.
std::vector<std::string> cyrillicLiterals(const std::string& source) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;        // `current` may still be continued
  std::size_t afterLast = 0;
  const std::size_t n = source.size();
  auto flush = [&] {
    if (open) out.push_back(current);
    open = false;
    current.clear();
  };
  auto hex = [&](std::size_t at, std::size_t digits) {
    return static_cast<char32_t>(std::stoul(source.substr(at, digits), nullptr, 16));
  };
  auto utf8 = [](std::string& to, char32_t c) {
    if (c < 0x80) {
      to += static_cast<char>(c);
    } else if (c < 0x800) {
      to += static_cast<char>(0xC0 | (c >> 6));
      to += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      to += static_cast<char>(0xE0 | (c >> 12));
      to += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      to += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < n;) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    const char c = source[i];
    const bool word = i > 0 && (std::isalnum(static_cast<unsigned char>(source[i - 1])) != 0);
    if (c == '\'' && word) {  // a digit separator
      ++i;
      continue;
    }
    if (c == '\'') {
      std::size_t j = i + 1;
      while (j < n && source[j] != '\'') j += source[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c == '"' && i > 0 && source[i - 1] == 'R') {  // a raw literal: none holds a key
      const std::size_t paren = source.find('(', i);
      const std::string close = ")" + source.substr(i + 1, paren - i - 1) + "\"";
      i = source.find(close, paren) + close.size();
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    std::string literal;
    std::size_t j = i + 1;
    while (j < n && source[j] != '"') {
      if (source[j] != '\\') {
        literal += source[j++];
        continue;
      }
      const char e = source[j + 1];
      if (e == 'u') {
        utf8(literal, hex(j + 2, 4));
        j += 6;
        continue;
      }
      literal += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      j += 2;
    }
    const bool adjacent = open && source.find_first_not_of(" \t\r\n", afterLast) == i;
    if (!adjacent) flush();
    current += literal;
    open = true;
    afterLast = j + 1;
    i = j + 1;
  }
  flush();
  std::vector<std::string> cyrillic;
  for (const std::string& s : out) {
    // Cyrillic letters are U+0400 to U+04FF: lead bytes 0xD0 to 0xD3.
    if (std::any_of(s.begin(), s.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xFC) == 0xD0; })) {
      cyrillic.push_back(s);
    }
  }
  return cyrillic;
}

TEST(Catalogue, FindsTheLiteralsOfASource) {
  const std::string source =
      "// \"комментарий\"\n"
      "f(\"ключ: %s\", 1'000);\n"
      "g(\"первая \"\n  \"вторая\\n\", 'x', '\\'');\n"
      "/* \"нет\" */ h(\"plain\", R\"(сырой)\", \"\\u00b7 да\");\n";
  EXPECT_EQ(cyrillicLiterals(source),
            (std::vector<std::string>{"ключ: %s", "первая вторая\n", "\u00b7 да"}));
}

TEST(Catalogue, EveryKeyTheCodeUsesHasAnEntryInEveryLanguage) {
  namespace fs = std::filesystem;
  const fs::path root = KESTROVA_SOURCE_DIR;
  std::size_t files = 0;
  std::set<std::string> used;
  for (const char* folder : {"app", "tools"}) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder).string();
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& p = e.path();
      if (p.extension() != ".cpp" && p.extension() != ".h") continue;
      if (p.filename() == "translations.cpp") continue;
      std::ifstream in(p, std::ios::binary);
      const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      ++files;
      for (std::string& key : cyrillicLiterals(source)) used.insert(std::move(key));
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(used.contains("Играть"));  // the scan reaches the window's texts
  for (const std::string& key : used) {
    const catalogueRow* row = catalogueRowOf(key);
    if (row == nullptr) {
      ADD_FAILURE() << "not in the catalogue: " << quote(key);
      continue;
    }
    for (std::size_t column = 1; column < languageCount; ++column) {
      EXPECT_NE((*row)[column], nullptr) << "no " << languages[column].code << " text for: " << quote(key);
    }
  }
}

TEST(Catalogue, KeepsSpacingDotsAndQuotesByteForByte) {
  EXPECT_EQ(text("en", "Duskmoore  \u00b7  Windows x64  \u00b7  Язык игры:"),
            "Duskmoore  \u00b7  Windows x64  \u00b7  Language:");
  EXPECT_EQ(text("en", "Получаем подписанный каталог патча\u2026"), "Fetching the signed patch catalog\u2026");
  EXPECT_EQ(text("en", "\n\nНажми «Проверить и обновить»."), "\n\nSelect Check for updates.");
  EXPECT_EQ(text("en", "Не удалось обновить клиент.\n"), "Could not update the client.\n");
}

TEST(Languages, OneRuleTellsThemApart) {
  const struct {
    const char* code;
    std::size_t column;
  } codes[] = {{"ru", 0}, {"en", 1}, {"", 0}, {"EN", 0}, {"en-US", 0}, {"zz", 0}};
  for (const auto& c : codes) {
    EXPECT_EQ(languageColumn(c.code), c.column) << c.code;
    EXPECT_EQ(isRussian(c.code), c.column == 0) << c.code;
  }
  const struct {
    std::uint16_t id;
    const char* language;
  } ids[] = {{0x0419, "ru"}, {0x0819, "ru"}, {0x0409, "en"}, {0x0809, "en"}, {0x0407, "en"}, {0x0000, "en"}};
  for (const auto& i : ids) EXPECT_EQ(languageOfSystemId(i.id), i.language) << i.id;
  const struct {
    const char* locale;
    const char* language;
  } locales[] = {{"ru_RU.UTF-8", "ru"}, {"ru", "ru"}, {"en_GB.UTF-8", "en"}, {"C.UTF-8", "en"}, {"de_DE", "en"}, {"", "en"}};
  for (const auto& l : locales) EXPECT_EQ(languageOfLocale(l.locale), l.language) << l.locale;
  EXPECT_EQ(systemIdOf("ru"), 0x0419);
  EXPECT_EQ(systemIdOf("en"), 0x0409);
  EXPECT_EQ(systemIdOf("zz"), 0x0419);
}

TEST(LocalizedError, RendersWhenShownInEachLanguage) {
  // One error, made once, reads whole in the language it is shown in.
  error inner = winhttpFailure(12029, "");
  error outer = localizedError("закройте игру и проверьте доступ к файлу %s: %w", "C:\\G\\a", inner);
  EXPECT_EQ(errorText("ru", outer),
            "закройте игру и проверьте доступ к файлу C:\\G\\a: не удалось подключиться к серверу (WinHTTP 12029)");
  EXPECT_EQ(errorText("en", outer), "close the game and check access to C:\\G\\a: could not connect to the server (WinHTTP 12029)");
  EXPECT_EQ(errorText("ru", outer), outer.message());
  EXPECT_TRUE(hasSystemCode(outer, 12029));
}

TEST(Text, OnlyExactEnSelectsEnglish) {
  struct row {
    const char* language;
    const char* key;
    const char* want;
  } rows[] = {
      {"en", "Играть", "Play"},
      {"ru", "Играть", "Играть"},
      {"", "Играть", "Играть"},
      {"EN", "Играть", "Играть"},
      {"en-US", "Играть", "Играть"},
      {"en", "Скачано ", "Downloaded "},
      {"en", "Скачано", "Скачано"},
      {"en", "RU", "RU"},
  };
  // Any language but exactly "en" hands the key back unchanged, and so does a key without an
  // entry. The trailing space decides the two Скачано rows: with it there is a translation,
  // without it the key returns as it is.
  for (const auto& r : rows) EXPECT_EQ(text(r.language, r.key), r.want) << r.language << " " << r.key;
}

TEST(LocalizedError, FillsBothLanguages) {
  error e = localizedError("неверный SHA-256: %s", "System-ru/l2.ini");
  EXPECT_EQ(e.message(), "неверный SHA-256: System-ru/l2.ini");
  EXPECT_EQ(errorText("en", e), "SHA-256 mismatch: System-ru/l2.ini");
  EXPECT_EQ(errorText("ru", e), "неверный SHA-256: System-ru/l2.ini");
}

TEST(LocalizedError, WrapsThroughPercentW) {
  error inner = localizedError("неверный файл: %s", "x");
  error outer = localizedError("сначала выполните проверку патча: %w", inner);
  // %w puts the inner message in place and also links the inner error. For "en" both levels are
  // translated separately, while the plain argument "x" goes through untouched.
  EXPECT_EQ(outer.message(), "сначала выполните проверку патча: неверный файл: x");
  EXPECT_EQ(errorText("en", outer), "verify the patch first: invalid file: x");
  EXPECT_TRUE(is(outer, inner));

  error deeper = localizedError("восстановление требует внимания: %w", outer);
  EXPECT_TRUE(is(deeper, inner));
  // A freshly built error with the same format and argument does not match: is() goes by the
  // identity of the error, not by its text.
  EXPECT_FALSE(is(deeper, localizedError("неверный файл: %s", "x")));
}

TEST(LocalizedError, SystemErrorKeepsItsTextAndNumber) {
  error sys = systemError(32, "The process cannot access the file.");
  error e = localizedError("закройте игру и проверьте доступ к файлу %s: %w", "C:\\G\\a", sys);
  // The system's sentence has no translation and appears as given inside the English frame. Its
  // number 32 stays reachable through the wrapping.
  EXPECT_EQ(errorText("en", e), "close the game and check access to C:\\G\\a: The process cannot access the file.");
  EXPECT_TRUE(hasSystemCode(e, 32));
  EXPECT_EQ(systemCode(e), 32);
  EXPECT_EQ(errorText("en", sys), sys.message());
}

TEST(LocalizedError, SeveralWrappedErrorsStayRecognisable) {
  error a = newError("a");
  error b = errCanceled;
  error e = localizedError("%w\nВосстановление: %v\nРезерв: %s", a, b, "C:\\pending");
  EXPECT_TRUE(is(e, a));
  EXPECT_FALSE(is(e, b));  // %v does not wrap
  EXPECT_EQ(errorText("en", e), "a\nRecovery: operation canceled\nBackup: C:\\pending");

  error both = localizedError("%w\nПрежние файлы восстановлены.", wrapError("x: operation canceled", errCanceled));
  // wrapError() prints its own text alone, without adding the cause's message again, yet is()
  // still reaches errCanceled behind it.
  EXPECT_TRUE(is(both, errCanceled));
  EXPECT_EQ(errorText("en", both), "x: operation canceled\nPrevious files restored.");
}

TEST(LocalizedError, NoArgumentsGivesThePlainText) {
  error e = localizedError("слишком большой патч");
  EXPECT_EQ(e.message(), "слишком большой патч");
  EXPECT_EQ(errorText("en", e), "patch exceeds the size limit");
  // An unknown format serves as its own text in both languages, so a missing entry shows the key
  // instead of nothing.
  EXPECT_EQ(localizedError("unknown key").message(), "unknown key");
  EXPECT_EQ(errorText("en", localizedError("unknown key")), "unknown key");
}

TEST(FailureText, PrefixAndCauseInOneLanguage) {
  // A localized cause under a localized heading: never the Russian cause
  // under an English heading.
  const error cause = localizedError("%w\nНе найден базовый файл %s", errNotClientRoot, "System-eu/L2.exe");
  const char* heading = "Не удалось открыть окно апдейтера.\n";
  EXPECT_EQ(failureText("en", heading, cause),
            "Could not open the updater window.\nselect the extracted Vorhaven Duskmoore folder containing System-ru and "
            "System-eu. Download the full client separately\nMissing base client file: System-eu/L2.exe");
  EXPECT_EQ(failureText("ru", heading, cause), std::string(heading) + cause.message());
  // A system error keeps the system's words in either language.
  const error sys = systemError(5, "Access is denied.");
  EXPECT_EQ(failureText("en", "Не удалось открыть апдейтер.\n", sys), "Could not open the updater.\nAccess is denied.");
  EXPECT_EQ(failureText("ru", "Не удалось открыть апдейтер.\n", error()), "Не удалось открыть апдейтер.\n");
}

TEST(ErrorText, EmptyAndJoined) {
  EXPECT_EQ(errorText("en", error()), "");
  EXPECT_EQ(errorText("ru", error()), "");
  error joined = join({localizedError("неверный журнал обновления"), error(),
                       localizedError("неверная запись удаления")});
  // The empty error in the middle adds no blank line: two messages remain, joined by one line feed
  // and translated one by one.
  EXPECT_EQ(joined.message(), "неверный журнал обновления\nневерная запись удаления");
  EXPECT_EQ(errorText("en", joined), "invalid update journal\ninvalid removal entry");
  // Joining nothing but empty errors gives an empty error, which tests as false and so still means
  // success.
  EXPECT_FALSE(join({error(), error()}));
}

TEST(Prebuilt, RecognisedByIdentityNotText) {
  error wrapped = localizedError("%w: HTTP %d", errServerUnavailable, 404);
  EXPECT_EQ(wrapped.message(), "сервер обновлений недоступен: HTTP 404");
  EXPECT_EQ(errorText("en", wrapped), "update server unavailable: HTTP 404");
  EXPECT_TRUE(is(wrapped, errServerUnavailable));
  EXPECT_FALSE(is(localizedError("сервер обновлений недоступен"), errServerUnavailable));
  EXPECT_EQ(errorText("en", errNotClientRoot),
            "select the extracted Vorhaven Duskmoore folder containing System-ru and System-eu. Download the full "
            "client separately");
  error offline = localizedError("%w: %v", errOfflineReady, wrapped);
  EXPECT_TRUE(is(offline, errOfflineReady));
  // Though %v does not link the error, its text still follows the requested language: the nested
  // "update server unavailable: HTTP 404" comes out in English too.
  EXPECT_EQ(errorText("en", offline),
            "update server unavailable. The previously verified patch is ready to play offline: update server "
            "unavailable: HTTP 404");
}

}  // namespace
}  // namespace kestrova
