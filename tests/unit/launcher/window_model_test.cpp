#include "launcher/window_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::ui {
namespace {

using namespace std::chrono_literals;

TEST(WindowSize, FollowsDpiWithinTheWorkArea) {
  struct testCase {
    unsigned dpi;
    pixelRect work;
    pixelSize expected;
  };
  const std::vector<testCase> cases = {
      {96, {0, 0, 1920, 1040}, {1000, 620}},
      {0, {0, 0, 1920, 1040}, {1000, 620}},  // no answer from the system: 96
      {144, {0, 0, 1920, 1040}, {1500, 930}},
      // The width limit gives 1880 x 1165; the height limit then cuts it.
      {192, {0, 0, 1920, 1040}, {1548, 960}},
      // A work area that does not start at the origin (taskbar on the left).
      {96, {200, 0, 1280, 1000}, {1000, 620}},
      {96, {0, 0, 800, 600}, {760, 471}},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(clientSizeFor(c.dpi, c.work), c.expected) << "dpi " << c.dpi << " work " << c.work.right;
  }
}

TEST(WindowSize, CentresTheOuterWindow) {
  EXPECT_EQ(centredPosition({0, 0, 1920, 1040}, 1016, 659), (pixelPoint{452, 190}));
  EXPECT_EQ(centredPosition({200, 30, 1280, 1000}, 1016, 659), (pixelPoint{232, 185}));
}

TEST(DesignSpace, MapsCornersAsPoints) {
  // At the design size every coordinate is its own pixel.
  EXPECT_EQ(designRect(1000, 620, 35, 283, 930, 195), (pixelRect{35, 283, 965, 478}));
  EXPECT_EQ(designRect(1548, 960, 35, 283, 930, 195), (pixelRect{54, 438, 1493, 740}));
  // Right and bottom are mapped as points: at 999 x 619 the panel ends at
  // 999*965/1000 = 964, where left plus a scaled width would give 34 + 929.
  EXPECT_EQ(designRect(999, 619, 35, 283, 930, 195), (pixelRect{34, 282, 964, 477}));
}

TEST(DesignSpace, FontHeightsScaleWithHeightAndNeverVanish) {
  const std::vector<int> sizes = {19, 15, 65, 20, 14, 12};
  for (int s : sizes) EXPECT_EQ(fontHeight(s, 620), -s);
  EXPECT_EQ(fontHeight(65, 1240), -130);
  EXPECT_EQ(fontHeight(15, 960), -23);
  for (int s : sizes) {
    EXPECT_EQ(fontHeight(s, 5), -1);
    EXPECT_EQ(fontHeight(s, 0), -1);
  }
}

TEST(DesignSpace, ProgressTrackAndFill) {
  EXPECT_EQ(progressTrack(2000, 1240), (pixelRect{118, 686, 1882, 702}));
  const pixelRect track = progressTrack(1000, 620);
  EXPECT_EQ(track, (pixelRect{59, 343, 941, 351}));
  EXPECT_EQ(progressFill(track, 0.5).width(), 441);
  EXPECT_EQ(progressFill(track, 1.0), track);
  EXPECT_EQ(progressFill(track, 0.0).width(), 0);
  // A tiny client area gives empty but well-formed rectangles.
  const pixelRect tiny = progressTrack(5, 5);
  EXPECT_LE(tiny.left, tiny.right);
  EXPECT_LE(tiny.top, tiny.bottom);
  EXPECT_LE(progressFill(tiny, 1.0).right, tiny.right);
}

TEST(Buttons, TableOrderAndLayout) {
  std::vector<int> ids;
  for (const buttonRow& row : buttonTable) ids.push_back(row.id);
#ifndef KESTROVA_TRIAL_LANGUAGE
  EXPECT_EQ(ids, (std::vector<int>{116, 110, 111, 114, 115, 109, 112, 113}));
#else
  EXPECT_EQ(ids, (std::vector<int>{116, 110, 111, 114, 115, 117, 109, 112, 113}));
#endif
  ASSERT_NE(findButton(idPlay), nullptr);
  EXPECT_EQ(findButton(108), nullptr);
  EXPECT_EQ(buttonRect(*findButton(idPlay), 1000, 620), (pixelRect{828, 570, 964, 606}));
  EXPECT_EQ(buttonRect(*findButton(idPlay), 1548, 960), (pixelRect{1281, 882, 1492, 938}));
  // A minimised window has a zero client area: every button collapses.
  for (const buttonRow& row : buttonTable) EXPECT_EQ(buttonRect(row, 0, 0), (pixelRect{}));
}

TEST(Buttons, EnabledExactlyInTheirStates) {
  struct testCase {
    const char* state;
    windowFlags flags;
    std::vector<int> enabled;
  };
#ifndef KESTROVA_TRIAL_LANGUAGE
  const std::vector<testCase> cases = {
      {"no folder", {}, {116, 110, 111, 114, 115, 109}},
      {"folder known", {.hasClient = true}, {116, 110, 111, 114, 115, 109, 112}},
      {"running", {.running = true, .hasClient = true}, {116, 110, 111, 112}},
      {"ready", {.ready = true, .hasClient = true}, {116, 110, 111, 114, 115, 109, 112, 113}},
#else
  const std::vector<testCase> cases = {
      {"no folder", {}, {116, 110, 111, 114, 115, 117, 109}},
      {"folder known", {.hasClient = true}, {116, 110, 111, 114, 115, 117, 109, 112}},
      {"running", {.running = true, .hasClient = true}, {116, 110, 111, 112}},
      {"ready", {.ready = true, .hasClient = true}, {116, 110, 111, 114, 115, 117, 109, 112, 113}},
#endif
      {"ready and running", {.ready = true, .running = true, .hasClient = true}, {116, 110, 111, 112}},
      {"game running", {.ready = true, .playing = true, .hasClient = true}, {116, 110, 111}},
  };
  for (const testCase& c : cases) {
    std::vector<int> got;
    for (const buttonRow& row : buttonTable) {
      if (buttonEnabled(row.id, c.flags)) got.push_back(row.id);
    }
    EXPECT_EQ(got, c.enabled) << c.state;
  }
}

TEST(Buttons, LabelsInBothLanguages) {
  EXPECT_EQ(buttonLabel(idCheck, "ru", false), "Проверить и обновить");
  EXPECT_EQ(buttonLabel(idCheck, "ru", true), "Отменить");
  EXPECT_EQ(buttonLabel(idCheck, "en", true), "Cancel");
  EXPECT_EQ(buttonLabel(idSite, "en", false), "Website");
  EXPECT_EQ(buttonLabel(idPlay, "", false), "Играть");
  EXPECT_EQ(buttonLabel(idRussian, "en", false), "RU");
  EXPECT_EQ(buttonLabel(idEnglish, "ru", false), "EN");
  EXPECT_EQ(buttonLabel(199, "en", false), "");
  for (const buttonRow& row : buttonTable) {
    EXPECT_FALSE(buttonLabel(row.id, "en", false).empty());
    if (buttonLanguage(row.id).empty()) {  // language buttons read the same in every language
      EXPECT_NE(buttonLabel(row.id, "en", false), row.label);
    }
  }
}

TEST(Buttons, ColoursAndStateOverrides) {
  const buttonColours normal{0x605247, 0x24262D, 0xF4EADB};
  const buttonColours play{0xF7D9A6, 0xEBC486, 0x211810};
  const buttonColours active{0xE2B982, 0x685034, 0xFFF3E1};
  const buttonColours disabled{0x444248, 0x202227, 0x89827A};
  struct testCase {
    int id;
    const char* language;
    unsigned state;
    buttonColours expected;
  };
  const std::vector<testCase> cases = {
      {idSite, "ru", 0, normal},
      {idPlay, "ru", 0, play},
      {idPlay, "ru", stateDisabled, disabled},  // not the Play colours
      {idPlay, "ru", stateSelected, active},
      {idRussian, "ru", 0, active},
      {idRussian, "en", 0, normal},
      {idRussian, "en", stateSelected, active},  // pressed while English is active
      {idEnglish, "en", 0, active},
      {idEnglish, "", 0, normal},
      {idEnglish, "en", stateDisabled | stateSelected, disabled},
      {idCheck, "en", stateFocus, normal},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(buttonColoursFor(c.id, c.language, c.state), c.expected) << c.id << " " << c.language << " " << c.state;
  }
  EXPECT_TRUE(showsFocusRect(stateFocus));
  EXPECT_FALSE(showsFocusRect(stateFocus | stateNoFocusRect));
  EXPECT_FALSE(showsFocusRect(stateSelected));
  EXPECT_EQ(systemColour(0xF2C687), 0x87C6F2u);
}

TEST(Texts, BytesThresholds) {
  struct testCase {
    std::int64_t n;
    const char* russian;
    const char* english;
  };
  const std::vector<testCase> cases = {
      {0, "0 КБ", "0 KB"},
      {1023, "0 КБ", "0 KB"},
      {1024, "1 КБ", "1 KB"},
      {1048575, "1023 КБ", "1023 KB"},
      {1048576, "1.0 МБ", "1.0 MB"},
      {1101004, "1.0 МБ", "1.0 MB"},  // just below 1.05 MiB
      {1101005, "1.1 МБ", "1.1 MB"},  // just above: rounds up
      {1073741823, "1024.0 МБ", "1024.0 MB"},
      {1073741824, "1.00 ГБ", "1.00 GB"},
      {5905580032, "5.50 ГБ", "5.50 GB"},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(bytesText("ru", c.n), c.russian) << c.n;
    EXPECT_EQ(bytesText("en", c.n), c.english) << c.n;
    EXPECT_EQ(bytesText("EN", c.n), c.russian) << "only the exact code selects English";
  }
}

updateProgress phase(std::string name) {
  updateProgress p;
  p.Phase = std::move(name);
  return p;
}

TEST(Texts, ProgressRulesInOrder) {
  struct testCase {
    const char* what;
    panelState state;
    const char* title;
    const char* subline;
    double fraction;
  };
  updateProgress scan = phase("scan");
  scan.Checked = 3;
  scan.Total = 12;
  scan.Path = "System-ru/L2.exe";
  updateProgress scanOver = scan;
  scanOver.Checked = 20;
  updateProgress emptyScan = phase("scan");
  updateProgress download = phase("download");
  download.Received = 3 * 1048576;
  download.Bytes = 12 * 1048576;
  download.Path = "System-eu/Interface.u";
  updateProgress byCount = phase("download");
  byCount.Updated = 1;
  byCount.Pending = 3;
  updateProgress applying = phase("apply");
  applying.Updated = 2;
  applying.Pending = 3;
  applying.Total = 9;
  updateProgress updated = phase("finish");
  updated.Updated = 2;
  updated.Received = 2621440;
  updateProgress unknown = phase("offline");
  unknown.Path = "Sounds/a.uax";

  const std::vector<testCase> cases = {
      {"offline ready", {.ready = true, .status = "Локальный патч проверен",
                         .offlineWarning = "Нет связи с сервером. Целостность патча проверена; актуальность в сети не подтверждена.",
                         .language = "en", .progress = updated},
       "Local patch verified",
       "Offline. Installed files passed verification. The latest online version could not be checked.", 1},
      {"ready, nothing changed", {.ready = true, .status = "Клиент готов к запуску", .language = "ru", .progress = phase("finish")},
       "Клиент готов к запуску", "Все файлы актуальны. Можно играть.", 1},
      {"ready after an update", {.ready = true, .status = "Клиент готов к запуску", .language = "en", .progress = updated},
       "Ready to play", "Downloaded 2.5 MB. Ready to play.", 1},
      {"ready after an update, ru", {.ready = true, .status = "Клиент готов к запуску", .language = "ru", .progress = updated},
       "Клиент готов к запуску", "Скачано 2.5 МБ. Можно играть.", 1},
      {"failed", {.status = "Ошибка обновления", .language = "en", .progress = scan},
       "Update failed", "Select Check for updates to try again.", 0},
      {"manifest", {.running = true, .language = "ru", .progress = phase("manifest")},
       "Подключение к Kestrova", "Получаем подписанный каталог патча…", 0},
      {"scan", {.running = true, .language = "en", .progress = scan}, "Checking RU and EN files", "System-ru/L2.exe", 0.25},
      {"scan capped", {.running = true, .language = "en", .progress = scanOver}, "Checking RU and EN files", "System-ru/L2.exe", 1},
      {"scan of nothing", {.running = true, .language = "en", .progress = emptyScan}, "Checking RU and EN files", "", 0},
      {"download", {.running = true, .language = "en", .progress = download},
       "Downloading the update", "3.0 MB / 12.0 MB   \u00b7   System-eu/Interface.u", 0.25},
      {"download by count", {.running = true, .language = "ru", .progress = byCount},
       "Загружаем обновление", "0 КБ / 0 КБ   \u00b7   ", 1.0 / 3},
      {"apply", {.running = true, .language = "en", .progress = applying}, "Installing the patch", "Applying the RU and EN files…", 0},
      {"finish", {.running = true, .language = "ru", .progress = phase("finish")},
       "Завершаем обновление", "Проверяем готовность патча Duskmoore RU и EN…", 1},
      {"other phase while running", {.running = true, .language = "en", .progress = unknown},
       "Updating the Duskmoore RU and EN patch", "Sounds/a.uax", 0},
      {"empty phase while running", {.running = true, .language = "ru", .progress = {}},
       "Обновляем патч Duskmoore RU и EN", "", 0},
      {"folder known", {.client = "/games/Duskmoore/System-ru/L2.exe", .language = "en"},
       "Ready to check for updates", "Select Check for updates to prepare the game.", 0},
      {"no folder", {.language = "en"}, "Select your game folder",
       "Extract the full Duskmoore client first. Use Download client to get it.", 0},
      {"no folder, other language", {.language = "de"}, "Выбери папку игры",
       "Нужна распакованная база Duskmoore. Ссылка на загрузку - на сайте Kestrova.", 0},
  };
  for (const testCase& c : cases) {
    const progressView v = progressText(c.state);
    EXPECT_EQ(v.title, c.title) << c.what;
    EXPECT_EQ(v.subline, c.subline) << c.what;
    EXPECT_DOUBLE_EQ(v.fraction, c.fraction) << c.what;
  }
}

TEST(Texts, PercentAndMetrics) {
  panelState s;
  s.progress = phase("scan");
  EXPECT_FALSE(showsPercent(s)) << "a scan of nothing shows no percent";
  EXPECT_EQ(checkedValue(s.progress), "-");
  EXPECT_EQ(updatedValue(s.progress), "-");
  s.ready = true;
  EXPECT_TRUE(showsPercent(s));

  updateProgress applying = phase("apply");
  applying.Checked = 9;
  applying.Total = 9;
  applying.Updated = 2;
  applying.Pending = 3;
  panelState a{.running = true, .progress = applying};
  EXPECT_TRUE(showsPercent(a));
  EXPECT_EQ(percentText(progressText(a).fraction), "0%");
  EXPECT_EQ(checkedValue(applying), "9 / 9");
  EXPECT_EQ(updatedValue(applying), "2 / 3");
  a.progress.Phase = "finish";
  EXPECT_EQ(percentText(progressText(a).fraction), "100%");
  EXPECT_EQ(percentText(0.999), "99%");
  EXPECT_EQ(percentText(0.25), "25%");

  // Offline: the cached catalog's count on both sides, nothing updated.
  updateProgress offline = phase("offline");
  offline.Checked = offline.Total = 14;
  EXPECT_EQ(checkedValue(offline), "14 / 14");
  EXPECT_EQ(updatedValue(offline), "0 / 0");
}

TEST(Texts, Speed) {
  const auto start = std::chrono::system_clock::time_point{} + 1000000s;
  updateProgress p = phase("download");
  p.Started = start;
  p.Received = 5242880 * 2;
  panelState s{.running = true, .language = "en", .progress = p};
  EXPECT_EQ(speedValue(s, start + 2s), "5.0 MB/s");
  s.language = "ru";
  EXPECT_EQ(speedValue(s, start + 2s), "5.0 МБ/с");
  EXPECT_EQ(speedValue(s, start + 500ms), "20.0 МБ/с");
  EXPECT_EQ(speedValue(s, start), "-") << "no time has passed";
  EXPECT_EQ(speedValue(s, start - 1s), "-") << "clock went back";
  EXPECT_EQ(speedValue(s, start + 1ns), "9765625.00 ГБ/с");
  s.progress.Received = 9000000000000000000;
  EXPECT_EQ(speedValue(s, start + 1ns), "8589934592.00 ГБ/с") << "a rate beyond 64 bits stays finite";
  s.progress.Received = p.Received;
  s.running = false;
  EXPECT_EQ(speedValue(s, start + 2s), "-");
  s.running = true;
  s.progress.Phase = "apply";
  EXPECT_EQ(speedValue(s, start + 2s), "-");
}

TEST(Texts, FolderLine) {
  panelState s{.language = "en"};
  EXPECT_EQ(folderLine(s), "Select the folder containing the full Duskmoore client");
  s.language = "ru";
  EXPECT_EQ(folderLine(s), "Выбери папку с полной базой Duskmoore");
  s.client = "/home/игрок/Игры/Duskmoore/System-eu/L2.exe";
  EXPECT_EQ(folderLine(s), "/home/игрок/Игры/Duskmoore");
  EXPECT_EQ(dropTwoElements("/System-ru/L2.exe"), "/");
#ifdef _WIN32
  EXPECT_EQ(dropTwoElements("C:\\Игры\\Duskmoore\\System-ru\\L2.exe"), "C:\\Игры\\Duskmoore");
  EXPECT_EQ(dropTwoElements("D:\\System-ru\\L2.exe"), "D:\\");
#endif
}

}  // namespace
}  // namespace kestrova::ui
