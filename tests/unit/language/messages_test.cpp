#include <gtest/gtest.h>

#include <set>

#include "language/context.h"
#include "language/messages.h"
#include "language/translations.h"

namespace kestrova {
namespace {

TEST(Catalogue, HasAllPairsWithDistinctKeysAndMatchingVerbs) {
  const auto pairs = translationPairs();
  ASSERT_EQ(pairs.size(), 126u);
  EXPECT_EQ(translations().size(), pairs.size());
  auto verbs = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] != '%') continue;
      out += s[i + 1];
      ++i;
    }
    return out;
  };
  for (const translationPair& p : pairs) {
    EXPECT_EQ(translations().at(p.russian), p.english);
    EXPECT_EQ(verbs(p.russian), verbs(p.english)) << p.russian;
  }
  EXPECT_STREQ(pairs.front().russian, "Tallowind - проверка патча и запуск игры");
  EXPECT_STREQ(pairs.front().english, "Tallowind - update and play");
  EXPECT_STREQ(pairs.back().russian, "Windows не вернула дескриптор l2.exe");
  EXPECT_STREQ(pairs.back().english, "Windows did not return a handle for l2.exe");
}

TEST(Catalogue, KeepsSpacingDotsAndQuotesByteForByte) {
  EXPECT_EQ(translations().at("Duskmoore  \u00b7  Windows x64  \u00b7  Язык игры:"),
            "Duskmoore  \u00b7  Windows x64  \u00b7  Language:");
  EXPECT_EQ(translations().at("Получаем подписанный каталог патча\u2026"), "Fetching the signed patch catalog\u2026");
  EXPECT_EQ(translations().at("\n\nНажми «Проверить и обновить»."), "\n\nSelect Check for updates.");
  EXPECT_EQ(translations().at("Не удалось обновить клиент.\n"), "Could not update the client.\n");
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
  EXPECT_EQ(outer.message(), "сначала выполните проверку патча: неверный файл: x");
  EXPECT_EQ(errorText("en", outer), "verify the patch first: invalid file: x");
  EXPECT_TRUE(is(outer, inner));

  error deeper = localizedError("восстановление требует внимания: %w", outer);
  EXPECT_TRUE(is(deeper, inner));
  EXPECT_FALSE(is(deeper, localizedError("неверный файл: %s", "x")));
}

TEST(LocalizedError, SystemErrorKeepsItsTextAndNumber) {
  error sys = systemError(32, "The process cannot access the file.");
  error e = localizedError("закройте игру и проверьте доступ к файлу %s: %w", "C:\\G\\a", sys);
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
  EXPECT_TRUE(is(both, errCanceled));
  EXPECT_EQ(errorText("en", both), "x: operation canceled\nPrevious files restored.");
}

TEST(LocalizedError, NoArgumentsGivesThePlainText) {
  error e = localizedError("слишком большой патч");
  EXPECT_EQ(e.message(), "слишком большой патч");
  EXPECT_EQ(errorText("en", e), "patch exceeds the size limit");
  EXPECT_EQ(localizedError("unknown key").message(), "unknown key");
  EXPECT_EQ(errorText("en", localizedError("unknown key")), "unknown key");
}

TEST(ErrorText, EmptyAndJoined) {
  EXPECT_EQ(errorText("en", error()), "");
  EXPECT_EQ(errorText("ru", error()), "");
  error joined = join({localizedError("неверный журнал обновления"), error(),
                       localizedError("неверная запись удаления")});
  EXPECT_EQ(joined.message(), "неверный журнал обновления\nневерная запись удаления");
  EXPECT_EQ(errorText("en", joined), "invalid update journal\ninvalid removal entry");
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
  EXPECT_EQ(errorText("en", offline),
            "update server unavailable. The previously verified patch is ready to play offline: update server "
            "unavailable: HTTP 404");
}

}  // namespace
}  // namespace kestrova
