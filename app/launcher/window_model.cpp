/*
 * Computes where things go in the launcher window and what they say, from plain values and without
 * keeping state between calls. Geometry maps the design space onto the current client area with
 * integers that drop fractions. Button functions look an id up in the tables, then apply the
 * window flags or item state. Panel texts are chosen from one panelState by the first matching
 * condition, and Russian texts serve as the keys for translation.
 */
#include "launcher/window_model.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/paths.h"
#include "language/format.h"
#include "language/messages.h"

namespace kestrova::ui {
namespace {

// Integer scaling with the fraction dropped; 64-bit so that large client
// sizes cannot overflow the product.
int scale(int size, int units, int designUnits) {
  return static_cast<int>(static_cast<std::int64_t>(size) * units / designUnits);
}

// Elsewhere than on Windows a backslash is an ordinary character of a file name, so it must not
// split a path there.
bool separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

}  // namespace

// The width is limited first and the height derived from it. At 192 DPI on a 1920 x 1040 work
// area, the width is min(2000, 1880) = 1880 and the height 1165; that exceeds 960, so the height
// becomes 960 and the width 1548.
pixelSize clientSizeFor(unsigned dpi, const pixelRect& workArea) {
  if (dpi == 0) dpi = 96;
  std::int64_t w = std::min<std::int64_t>(static_cast<std::int64_t>(dpi) * designWidth / 96,
                                          workArea.width() - 40);
  std::int64_t h = w * designHeight / designWidth;
  if (h > workArea.height() - 80) {
    h = workArea.height() - 80;
    w = h * designWidth / designHeight;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

// The work area's own corner is added because it need not start at 0, for example beside a taskbar
// on the left. An outer window of 1016 x 659 in a 1920 x 1040 area at the origin lands at (452,
// 190).
pixelPoint centredPosition(const pixelRect& workArea, int outerWidth, int outerHeight) {
  return {workArea.left + (workArea.width() - outerWidth) / 2,
          workArea.top + (workArea.height() - outerHeight) / 2};
}

// Mapping the corners makes rectangles that share a design edge share a pixel edge too. With W =
// 1333, x = 461 and w = 56, the edges are 614 and 689, 75 pixels apart, while scaling the width
// alone would give 74.
pixelRect designRect(int W, int H, int x, int y, int w, int h) {
  return {scale(W, x, designWidth), scale(H, y, designHeight), scale(W, x + w, designWidth),
          scale(H, y + h, designHeight)};
}

// At least 1 before the sign is turned, because Win32 takes a font height of 0 as a request for
// its default size. Size 20 at H = 930 gives -30.
int fontHeight(int size, int H) { return -std::max(1, scale(H, size, designHeight)); }

pixelRect progressTrack(int W, int H) {
  return {scale(W, 59, designWidth), scale(H, 343, designHeight), scale(W, 941, designWidth),
          scale(H, 351, designHeight)};
}

pixelRect progressFill(const pixelRect& track, double fraction) {
  pixelRect fill = track;
  fill.right = track.left + static_cast<int>(track.width() * fraction);
  return fill;
}

// The array's length is six plain buttons plus one per language, so a new language needs a row
// here as well. A forgotten row would still compile, leaving a last entry with id 0 and a null
// label.
const std::array<buttonRow, 6 + languageCount> buttonTable = {{
    {idDownloadClient, "Скачать клиент", 530, 20, 170, 34},
    {idSite, "Сайт", 715, 20, 88, 34},
    {idHelp, "Помощь", 816, 20, 148, 34},
    {idRussian, "RU", 461, 570, 56, 36},
    {idEnglish, "EN", 523, 570, 56, 36},
#ifdef KESTROVA_TRIAL_LANGUAGE
    {idTrial, "XX", 399, 570, 56, 36},
#endif
    {idSelectFolder, "Выбрать папку", 786, 514, 146, 34},
    {idCheck, "Проверить и обновить", 614, 570, 200, 36},
    {idPlay, "Играть", 828, 570, 136, 36},
}};

// The empty result doubles as the test for "not a language button" in buttonEnabled and
// buttonColoursFor.
std::string_view buttonLanguage(int id) {
  for (const languageButton& b : languageButtons) {
    if (b.id == id) return b.language;
  }
  return {};
}

const buttonRow* findButton(int id) {
  for (const buttonRow& row : buttonTable) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

pixelRect buttonRect(const buttonRow& row, int CW, int CH) {
  return designRect(CW, CH, row.x, row.y, row.w, row.h);
}

bool buttonEnabled(int id, const windowFlags& f) {
  switch (id) {
    case idPlay:
      return f.ready && !f.running && !f.playing;
    case idSelectFolder:
      return !f.running && !f.playing;
    case idCheck:
      // A run does not disable this button, since it is then the one that cancels it (see
      // buttonLabel).
      return f.hasClient && !f.playing;
    default:
      // A language button, like the folder choice, waits for the run and the game.
      return buttonLanguage(id).empty() || (!f.running && !f.playing);
  }
}

std::string buttonLabel(int id, std::string_view language, bool running) {
  const buttonRow* row = findButton(id);
  if (row == nullptr) return {};
  if (id == idCheck && running) return text(language, "Отменить");
  return text(language, row->label);
}

buttonColours buttonColoursFor(int id, std::string_view language, unsigned itemState) {
  buttonColours c{0x605247, 0x24262D, 0xF4EADB};
  const buttonColours active{0xE2B982, 0x685034, 0xFFF3E1};
  if (id == idPlay) {
    c = {0xF7D9A6, 0xEBC486, 0x211810};
  } else if (const std::string_view own = buttonLanguage(id); !own.empty() && own == language) {
    c = active;
  }
  // The item state overrides the colours chosen so far, and disabled is tested before selected: a
  // disabled play button loses its own colours, and so does the button of the current language.
  if (itemState & stateDisabled) {
    c = {0x444248, 0x202227, 0x89827A};
  } else if (itemState & stateSelected) {
    c = active;
  }
  return c;
}

bool showsFocusRect(unsigned itemState) {
  return (itemState & stateFocus) != 0 && (itemState & stateNoFocusRect) == 0;
}

std::string bytesText(std::string_view language, std::int64_t n) {
  constexpr std::int64_t gib = std::int64_t{1} << 30;
  constexpr std::int64_t mib = std::int64_t{1} << 20;
  if (n >= gib) return formatf(text(language, "%.2f ГБ"), static_cast<double>(n) / static_cast<double>(gib));
  if (n >= mib) return formatf(text(language, "%.1f МБ"), static_cast<double>(n) / static_cast<double>(mib));
  // Integer division drops the remainder: 1536 bytes show as 1, and anything under 1024 as 0.
  return formatf(text(language, "%d КБ"), n / 1024);
}

// The order of the tests is the priority. A ready client wins over everything, and a status text
// wins over the phase, so a phase left in the progress data cannot hide the message. The phases
// come before the general running text, which covers a run whose phase has no branch here.
progressView progressText(const panelState& s) {
  const std::string_view lang = s.language;
  const updateProgress& p = s.progress;
  if (s.ready && !s.offlineWarning.empty()) {
    return {text(lang, s.status), text(lang, s.offlineWarning), 1};
  }
  if (s.ready) {
    std::string sub = p.Updated > 0 ? text(lang, "Скачано ") + bytesText(lang, p.Received) + text(lang, ". Можно играть.")
                                    : text(lang, "Все файлы актуальны. Можно играть.");
    return {text(lang, s.status), sub, 1};
  }
  if (!s.status.empty()) {
    return {text(lang, s.status), text(lang, "Нажми «Проверить и обновить», чтобы повторить."), 0};
  }
  if (p.Phase == "manifest") {
    return {text(lang, "Подключение к Kestrova"), text(lang, "Получаем подписанный каталог патча…"), 0};
  }
  if (p.Phase == "scan") {
    // Without a total the fraction stays 0, which also avoids dividing by zero.
    double fraction = p.Total >= 1 ? std::min(1.0, static_cast<double>(p.Checked) / p.Total) : 0.0;
    return {text(lang, "Проверяем файлы RU и EN"), p.Path, fraction};
  }
  if (p.Phase == "download") {
    double fraction = 0;
    // Bytes measure the download when their total is known: 30 of 120 gives 0.25. Otherwise the
    // file counts stand in, so 2 updated of 8 pending gives 0.25 too.
    if (p.Bytes >= 1) {
      fraction = static_cast<double>(p.Received) / static_cast<double>(p.Bytes);
    } else if (p.Pending >= 1) {
      fraction = static_cast<double>(p.Updated) / p.Pending;
    }
    std::string sub = bytesText(lang, p.Received) + " / " + bytesText(lang, p.Bytes) + "   \u00b7   " + p.Path;
    return {text(lang, "Загружаем обновление"), sub, std::min(1.0, fraction)};
  }
  if (p.Phase == "apply") {
    return {text(lang, "Устанавливаем патч"), text(lang, "Применяем подготовленный комплект RU и EN…"), 0};
  }
  if (p.Phase == "finish") {
    return {text(lang, "Завершаем обновление"), text(lang, "Проверяем готовность патча Duskmoore RU и EN…"), 1};
  }
  if (s.running) {
    return {text(lang, "Обновляем патч Duskmoore RU и EN"), p.Path, 0};
  }
  if (!s.client.empty()) {
    return {text(lang, "Готов к проверке"),
            text(lang, "Нажми «Проверить и обновить», чтобы подготовить клиент к запуску."), 0};
  }
  return {text(lang, "Выбери папку игры"),
          text(lang, "Нужна распакованная база Duskmoore. Ссылка на загрузку - на сайте Kestrova."), 0};
}

// Ready is enough without a total, because progressText then returns a fraction of 1.
bool showsPercent(const panelState& s) { return s.progress.Total > 0 || s.ready; }

// The fraction is cut, not rounded: 0.999 shows as 99%, so 100% waits for a full 1.
std::string percentText(double fraction) { return formatf("%d%%", static_cast<int>(fraction * 100)); }

std::string checkedValue(const updateProgress& p) {
  return p.Total > 0 ? formatf("%d / %d", p.Checked, p.Total) : "-";
}

std::string updatedValue(const updateProgress& p) {
  // Tests Total rather than Pending, so a scan that finds nothing to update shows "0 / 0" and not
  // a dash.
  return p.Total > 0 ? formatf("%d / %d", p.Updated, p.Pending) : "-";
}

// An average over the whole run, not a momentary rate: 30 MiB received, 10 MiB of it resumed,
// after 10 seconds gives 2 MiB per second.
std::string speedValue(const panelState& s, std::chrono::system_clock::time_point now) {
  if (s.progress.Phase != "download" || !s.running) return "-";
  const double seconds = std::chrono::duration<double>(now - s.progress.Started).count();
  // Also catches a clock set back to before the start, which makes the time negative.
  if (!(seconds > 0)) return "-";
  // A rate beyond 64 bits (a clock step right after the start) is shown as
  // the largest count instead of overflowing the conversion.
  // Bytes an earlier try left on disk arrived before this run: only new ones count.
  const double rate = static_cast<double>(s.progress.Received - s.progress.Resumed) / seconds;
  // 9.2e18 lies just under 2^63 (about 9.22e18), so whatever passes the test fits the cast.
  const std::int64_t perSecond = rate >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rate);
  return bytesText(s.language, perSecond) + text(s.language, "/с");
}

// Each pass removes one element: "C:\Game\System-eu\L2.exe" becomes "C:\Game\System-eu", then
// "C:\Game". From "C:\System-eu\L2.exe" the root "C:\" remains with its separator, since "C:"
// alone would mean the drive's current folder.
std::string dropTwoElements(std::string_view path) {
  std::string_view rest = path;
  for (int i = 0; i < 2; ++i) {
    while (rest.size() > 1 && separator(rest.back())) rest.remove_suffix(1);
    std::size_t cut = rest.size();
    while (cut > 0 && !separator(rest[cut - 1])) --cut;
    // No separator is left, so the path has too few elements to hold a client root.
    if (cut == 0) return {};
    rest = rest.substr(0, cut);
    // Keep the separator of a root ("/", "C:\"), drop any other.
    bool root = cut == 1 || (cut == 3 && rest[1] == ':');
    if (!root) rest.remove_suffix(1);
  }
  return std::string(rest);
}

std::string folderLine(const panelState& s) {
  // The executable sits two elements below the root, as languageClient builds it.
  if (!s.client.empty()) return dropTwoElements(s.client);
  return text(s.language, "Выбери папку с полной базой Duskmoore");
}

}  // namespace kestrova::ui
