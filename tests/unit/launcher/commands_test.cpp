#include <gtest/gtest.h>

#include "text/paths.h"
#include "language/context.h"
#include "language/messages.h"
#include "launcher/commands.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(ProgressThrottle, OnePerIntervalAndPhaseFirstOfAPhaseAlways) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  progressThrottle throttle([&] { return now; });
  const struct {
    std::chrono::milliseconds advance;
    const char* phase;
    bool passed;
  } steps[] = {
      {0ms, "manifest", true},   // the run's first snapshot
      {0ms, "scan", true},       // a new phase, at the same instant
      {10ms, "scan", false},
      {54ms, "scan", false},     // 64 ms after the last passed one
      {1ms, "scan", true},       // 65 ms
      {30ms, "scan", false},
      {1ms, "download", true},
      {1ms, "download", false},
      {1ms, "scan", true},       // back to an earlier phase counts as new
      {100ms, "scan", true},
      {64ms, "scan", false},     // dropped snapshots do not restart the interval
      {1ms, "scan", true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    now += steps[i].advance;
    EXPECT_EQ(throttle.pass(steps[i].phase), steps[i].passed) << "step " << i;
  }
}

TEST(ProgressThrottle, ANewRunStartsWithoutALastPhase) {
  auto now = std::chrono::steady_clock::time_point{};  // the clock's own zero time
  progressThrottle first([&] { return now; });
  EXPECT_TRUE(first.pass("finish"));
  progressThrottle second([&] { return now; });
  EXPECT_TRUE(second.pass("manifest"));
  EXPECT_TRUE(second.pass("finish"));
}

TEST(FinishOutcome, DecidesInOrder) {
  const error canceled = localizedError("восстановление требует внимания: %w", errCanceled);
  const error offline =
      localizedError("%w", errOfflineReady);
  const error failed = localizedError("файл изменился во время обновления: %s", "System-ru/l2.ini");
  // A run that was cancelled but failed for another reason is a failure.
  const error canceledButBroken = localizedError("%w\nПрежние файлы восстановлены.", failed);
  const struct {
    const char* language;
    error result;
    bool ready;
    const char* status;
    const char* warning;
    std::string box;
  } cases[] = {
      {"ru", errCanceled, false, "Обновление отменено", "", ""},
      {"ru", canceled, false, "Обновление отменено", "", ""},
      {"ru", join({failed, errCanceled}), false, "Обновление отменено", "", ""},
      {"ru", offline, true, "Локальный патч проверен",
       "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.", ""},
      {"en", errOfflineReady, true, "Локальный патч проверен",
       "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.", ""},
      {"ru", failed, false, "Ошибка обновления", "",
       "Не удалось обновить клиент.\nфайл изменился во время обновления: System-ru/l2.ini"},
      {"en", failed, false, "Ошибка обновления", "",
       "Could not update the client.\nfile changed during the update: System-ru/l2.ini"},
      {"en", canceledButBroken, false, "Ошибка обновления", "",
       "Could not update the client.\nfile changed during the update: System-ru/l2.ini\nPrevious files restored."},
      {"en", errServerUnavailable, false, "Ошибка обновления", "",
       "Could not update the client.\nupdate server unavailable"},
      {"ru", {}, true, "Клиент готов к запуску", "", ""},
  };
  for (const auto& c : cases) {
    const updateOutcome out = finishOutcome(c.language, c.result);
    EXPECT_EQ(out.ready, c.ready) << c.result.message();
    EXPECT_EQ(out.status, c.status) << c.result.message();
    EXPECT_EQ(out.offlineWarning, c.warning) << c.result.message();
    EXPECT_EQ(out.box, c.box) << c.result.message();
  }
}

TEST(SiteAddresses, UseTheLanguageSegment) {
  const std::string base = "https://kestrova.example/";
  const struct {
    const char* language;
    const char* site;
    const char* help;
  } cases[] = {
      {"en", "https://kestrova.example/en/", "https://kestrova.example/en/play.php"},
      {"ru", "https://kestrova.example/ru/", "https://kestrova.example/ru/play.php"},
      {"EN", "https://kestrova.example/ru/", "https://kestrova.example/ru/play.php"},
      {"", "https://kestrova.example/ru/", "https://kestrova.example/ru/play.php"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siteAddress(base, c.language), c.site);
    EXPECT_EQ(helpAddress(base, c.language), c.help);
  }
}

TEST(ChosenRoot, SystemFoldersStandForTheirParent) {
  const std::string game = joinPath("Игры", "Duskmoore");
  const struct {
    std::string chosen;
    std::string root;
  } cases[] = {
      {joinPath(game, "System-eu"), game},
      {joinPath(game, "System-ru"), game},
      {joinPath(game, "system-RU"), game},
      {joinPath(game, "SYSTEM-EU"), game},
      {joinPath(game, "System"), joinPath(game, "System")},
      {joinPath(game, "System-de"), joinPath(game, "System-de")},
      {joinPath(game, "Maps"), joinPath(game, "Maps")},
      {game, game},
  };
  for (const auto& c : cases) EXPECT_EQ(chosenRoot(c.chosen), c.root) << c.chosen;
}

}  // namespace
}  // namespace kestrova
