#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/paths.h"
#include "language/context.h"
#include "language/messages.h"
#include "launcher/commands.h"
#include "launcher/window_model.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Snapshots told apart by phase and a running count.
updateProgress snap(const char* phase, int checked) {
  updateProgress p;
  p.Phase = phase;
  p.Checked = checked;
  return p;
}

struct throttled {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::pair<std::string, int>> passed;
  progressThrottle throttle{[this](updateProgress p) { passed.emplace_back(p.Phase, p.Checked); },
                            [this] { return now; }};
};

TEST(ProgressThrottle, OnePerIntervalAndPhaseFirstOfAPhaseAlways) {
  throttled t;
  const struct {
    std::chrono::milliseconds advance;
    const char* phase;
    int count;
    std::vector<std::pair<std::string, int>> passed;  // what this snapshot lets through
  } steps[] = {
      {0ms, "manifest", 0, {{"manifest", 0}}},  // the run's first snapshot
      {0ms, "scan", 0, {{"scan", 0}}},          // a new phase, at the same instant
      {10ms, "scan", 1, {}},
      {54ms, "scan", 2, {}},                    // 64 ms after the last passed one
      {1ms, "scan", 3, {{"scan", 3}}},          // 65 ms: the held one is superseded
      {30ms, "scan", 4, {}},
      {1ms, "scan", 5, {}},
      // The last scan snapshot goes before the first download one.
      {1ms, "download", 6, {{"scan", 5}, {"download", 6}}},
      {1ms, "download", 7, {}},
      {1ms, "scan", 8, {{"download", 7}, {"scan", 8}}},  // back to an earlier phase counts as new
      {100ms, "scan", 9, {{"scan", 9}}},
      {64ms, "scan", 10, {}},                   // dropped snapshots do not restart the interval
      {1ms, "scan", 11, {{"scan", 11}}},
      {1ms, "apply", 12, {{"apply", 12}}},      // nothing held: the new phase alone
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    t.now += steps[i].advance;
    t.passed.clear();
    t.throttle.offer(snap(steps[i].phase, steps[i].count));
    EXPECT_EQ(t.passed, steps[i].passed) << "step " << i;
  }
}

TEST(ProgressThrottle, TheEndOfARunPassesOnTheLastHeldSnapshot) {
  // A quick scan that then fails: only its first snapshot went through at
  // once, its last one goes at the end.
  throttled t;
  t.throttle.offer(snap("manifest", 0));
  for (int i = 0; i <= 20; ++i) {
    t.now += 1ms;
    t.throttle.offer(snap("scan", i));
  }
  EXPECT_EQ(t.passed.back(), (std::pair<std::string, int>{"scan", 0}));
  t.throttle.flush();
  EXPECT_EQ(t.passed.back(), (std::pair<std::string, int>{"scan", 20}));
  EXPECT_EQ(t.passed.size(), 3u);
  // Nothing held any more: a second flush, or one after a passed snapshot,
  // passes nothing twice.
  t.throttle.flush();
  t.now += 1s;
  t.throttle.offer(snap("finish", 21));
  t.throttle.flush();
  EXPECT_EQ(t.passed, (std::vector<std::pair<std::string, int>>{
                          {"manifest", 0}, {"scan", 0}, {"scan", 20}, {"finish", 21}}));
}

TEST(ProgressThrottle, TheRateStaysBounded) {
  // A download calling back for every chunk, for a second of its clock:
  // about one snapshot per interval, whatever the number of calls.
  throttled t;
  for (int i = 0; i < 10000; ++i) {
    t.now += 100us;
    t.throttle.offer(snap("download", i));
  }
  t.throttle.flush();
  EXPECT_LE(t.passed.size(), 1000ms / progressThrottle::interval + 2);
  EXPECT_GE(t.passed.size(), 1000ms / progressThrottle::interval);
  EXPECT_EQ(t.passed.back().second, 9999);
}

TEST(ProgressThrottle, ANewRunStartsWithoutALastPhase) {
  std::vector<std::string> passed;
  auto now = std::chrono::steady_clock::time_point{};  // the clock's own zero time
  progressThrottle first([&](updateProgress p) { passed.push_back(p.Phase); }, [&] { return now; });
  first.offer(snap("finish", 0));
  progressThrottle second([&](updateProgress p) { passed.push_back(p.Phase); }, [&] { return now; });
  second.offer(snap("manifest", 0));
  second.offer(snap("finish", 0));
  EXPECT_EQ(passed, (std::vector<std::string>{"finish", "manifest", "finish"}));
}

TEST(KeyboardCommand, EnterPressesTheFocusedButtonEscapeOnlyCancelsARun) {
  const struct {
    int command;
    int focused;
    bool running;
    int pressed;
  } cases[] = {
      {commandEnter, ui::idPlay, false, ui::idPlay},  // Play has the focus after a check
      {commandEnter, ui::idCheck, false, ui::idCheck},
      {commandEnter, ui::idCheck, true, ui::idCheck},  // the Cancel button while a run goes
      {commandEnter, ui::idEnglish, false, ui::idEnglish},
      {commandEnter, 0, false, 0},                     // no enabled button has the focus
      {commandEnter, 0, true, 0},
      {commandEnter, 4711, false, 0},                  // not one of ours
      {commandEscape, ui::idPlay, true, ui::idCheck},  // cancels the run
      {commandEscape, 0, true, ui::idCheck},
      {commandEscape, ui::idPlay, false, 0},           // no run: nothing, the window stays
      {commandEscape, 0, false, 0},
      {ui::idPlay, ui::idPlay, false, 0},              // other commands are not keys
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboardCommand(c.command, c.focused, c.running), c.pressed)
        << c.command << " " << c.focused << " " << c.running;
  }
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
