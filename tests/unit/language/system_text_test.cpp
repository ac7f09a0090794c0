/*
 * Checks how system failures become readable messages. fillInserts() turns a raw Windows
 * message-table text into a finished sentence, and winhttpFailure() builds an error from a code
 * and an optional system text. The second test reads that error back through errorText() in both
 * languages, alone and wrapped, so it also covers the translations of the texts chosen by code.
 */
#include <gtest/gtest.h>

#include "language/messages.h"
#include "language/system_text.h"

namespace kestrova {
namespace {

TEST(FillInserts, FillsOrDropsThePlaceholders) {
  const std::string game = "C:\\Игры\\Duskmoore (копия)\\System-ru\\L2.exe";
  const struct {
    const char* message;
    std::string insert;
    std::string want;
  } cases[] = {
      // What Wine and Windows say for error 193, in both languages.
      {"Ошибка в формате EXE для %1.\r\n", game, "Ошибка в формате EXE для " + game},
      {"Ошибка в формате EXE для %1.\r\n", "", "Ошибка в формате EXE для"},
      {"%1 is not a valid Win32 application.\r\n", game, game + " is not a valid Win32 application"},
      {"%1 is not a valid Win32 application.\r\n", "", "is not a valid Win32 application"},
      {"The system cannot find the file specified.\r\n", game, "The system cannot find the file specified"},
      // Printf forms, two digits, and a placeholder before a comma.
      {"%1!s! failed at %12!d!, try again.", "x", "x failed at x, try again"},
      {"The %1 program at %2, is gone.", "", "The program at, is gone"},
      // The message table's escapes.
      {"100%% done%.%n", "", "100% done"},
      {"first%nsecond%0 never shown", "", "first\nsecond"},
      {"a%tb %!", "", "a\tb !"},
      {"unknown %z stays, as does a last %", "", "unknown %z stays, as does a last %"},
      {"%0", "x", ""},
      {"", "x", ""},
  };
  // One insert serves all placeholder numbers, so %1 and %12 both become "x". An empty insert also
  // takes one neighbouring space away: "The %1 program at %2, is gone." becomes "The program at,
  // is gone". The closing full stop and line break are trimmed after the escapes are resolved,
  // which is why "100%% done%.%n" ends as "100% done". %0 ends the text, even when it is the whole
  // message.
  for (const auto& c : cases) EXPECT_EQ(fillInserts(c.message, c.insert), c.want) << c.message;
}

TEST(WinhttpFailure, OwnTextsOnlyWhenTheSystemHasNone) {
  const struct {
    long code;
    const char* russian;
    const char* english;
  } cases[] = {
      {12029, "не удалось подключиться к серверу (WinHTTP 12029)", "could not connect to the server (WinHTTP 12029)"},
      {12007, "имя сервера не найдено (WinHTTP 12007)", "the server name could not be resolved (WinHTTP 12007)"},
      {12002, "сервер не ответил вовремя (WinHTTP 12002)", "the server did not answer in time (WinHTTP 12002)"},
      {10060, "сервер не ответил вовремя (WinHTTP 10060)", "the server did not answer in time (WinHTTP 10060)"},
      {12030, "соединение с сервером прервано (WinHTTP 12030)",
       "the connection to the server was reset (WinHTTP 12030)"},
      {12175, "ошибка защищённого соединения или сертификата сервера (WinHTTP 12175)",
       "secure channel or server certificate failure (WinHTTP 12175)"},
      {12157, "ошибка защищённого соединения или сертификата сервера (WinHTTP 12157)",
       "secure channel or server certificate failure (WinHTTP 12157)"},
      {12045, "ошибка защищённого соединения или сертификата сервера (WinHTTP 12045)",
       "secure channel or server certificate failure (WinHTTP 12045)"},
      // A number without a text of ours keeps the plain form in both.
      {12150, "WinHTTP error 12150", "WinHTTP error 12150"},
  };
  for (const auto& c : cases) {
    // The empty second argument stands for a system without a text, so the code picks the wording.
    // Codes can share one, as 12002 and 10060 do, and the number in brackets keeps them apart.
    const error e = winhttpFailure(c.code, "");
    EXPECT_EQ(errorText("ru", e), c.russian);
    EXPECT_EQ(errorText("en", e), c.english);
    // The code stays attached to the error even where the wording is the plain fallback, as for
    // 12150, so callers need not read it out of the message.
    EXPECT_TRUE(hasSystemCode(e, c.code)) << c.code;
    // Wrapped as the server access wraps it, both languages carry through.
    const error wrapped = localizedError("%w: %v", errServerUnavailable, e);
    // The std::string is needed because the literal and c.russian are both character pointers,
    // which cannot be added.
    EXPECT_EQ(errorText("ru", wrapped), std::string("сервер обновлений недоступен: ") + c.russian);
    EXPECT_EQ(errorText("en", wrapped), std::string("update server unavailable: ") + c.english);
  }

  // The system's own text wins, unchanged in either language.
  const error windows = winhttpFailure(12029, "A connection with the server could not be established");
  EXPECT_EQ(errorText("ru", windows), "A connection with the server could not be established");
  EXPECT_EQ(errorText("en", windows), "A connection with the server could not be established");
  // Code 12029 has a wording of its own in the table above, but the supplied text replaces it
  // completely, number included. The code is then available through systemCode() and no longer
  // through the message.
  EXPECT_EQ(systemCode(windows), 12029);
}

}  // namespace
}  // namespace kestrova
