// The launcher window's arithmetic and texts, kept free of Win32 so that they
// are tested natively: window size for a DPI and work area, the mapping of the
// 1000 x 620 design space onto the client area, the button table and its
// enable rules, button colours, and every text of the progress panel.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "language/languages.h"

namespace kestrova::ui {

inline constexpr int designWidth = 1000;
inline constexpr int designHeight = 620;

struct pixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const pixelRect&, const pixelRect&) = default;
};

struct pixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const pixelSize&, const pixelSize&) = default;
};

struct pixelPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const pixelPoint&, const pixelPoint&) = default;
};

// ---- window size and position ---------------------------------------------

// The client size for the system DPI (0 counts as 96) and the primary
// monitor's work area: the design size scaled to the DPI, kept to the design
// aspect, at most the work area less 40 pixels across and 80 down.
pixelSize clientSizeFor(unsigned dpi, const pixelRect& workArea);
// The outer window's top-left corner that centres it in the work area.
pixelPoint centredPosition(const pixelRect& workArea, int outerWidth, int outerHeight);

// ---- design space ------------------------------------------------------------

// A design rectangle (x, y, w, h) on a client area of W x H: the corners are
// mapped as points, so the right edge is W*(x+w)/1000, not left plus a scaled
// width.
pixelRect designRect(int W, int H, int x, int y, int w, int h);
// The font height (negative: character height) of a design size.
int fontHeight(int size, int H);
// The progress track, and the part of it filled for a fraction in [0, 1].
pixelRect progressTrack(int W, int H);
pixelRect progressFill(const pixelRect& track, double fraction);

// The fixed line above the title; never translated.
inline constexpr std::string_view gameLine = "MMORPG  /  DUSKMOORE";

// ---- buttons -------------------------------------------------------------------

inline constexpr int idSelectFolder = 109;
inline constexpr int idSite = 110;
inline constexpr int idHelp = 111;
inline constexpr int idCheck = 112;
inline constexpr int idPlay = 113;
inline constexpr int idRussian = 114;
inline constexpr int idEnglish = 115;
inline constexpr int idDownloadClient = 116;
#ifdef KESTROVA_TRIAL_LANGUAGE
inline constexpr int idTrial = 117;
#endif

// The language buttons, one per language in the order of `languages`.
struct languageButton {
  int id;
  std::string_view language;
};
inline constexpr std::array<languageButton, languageCount> languageButtons = {{
    {idRussian, "ru"},
    {idEnglish, "en"},
#ifdef KESTROVA_TRIAL_LANGUAGE
    {idTrial, "xx"},
#endif
}};
static_assert(
    [] {
      for (std::size_t i = 0; i < languageCount; ++i) {
        if (languageButtons[i].language != languages[i].code) return false;
      }
      return true;
    }(),
    "each language has its button, in the order of the languages");
// The language a button selects; empty for the other buttons.
std::string_view buttonLanguage(int id);

struct buttonRow {
  int id;
  const char* label;  // Russian catalogue key ("RU" and "EN" read the same in both languages)
  int x, y, w, h;     // design units
};
extern const std::array<buttonRow, 6 + languageCount> buttonTable;
// The row of a control id, or null.
const buttonRow* findButton(int id);
// Where `layout` puts a button on a client area of CW x CH.
pixelRect buttonRect(const buttonRow& row, int CW, int CH);

// The window flags that buttons and texts depend on.
struct windowFlags {
  bool ready = false;
  bool running = false;
  bool playing = false;
  bool hasClient = false;
};
// Whether a button is enabled; 110, 111 and 116 (and unknown ids) always are.
bool buttonEnabled(int id, const windowFlags& flags);
// A button's label in `language`; 112 reads "Cancel" while a run is active.
// Unknown ids have an empty label.
std::string buttonLabel(int id, std::string_view language, bool running);

// Colours are 0xRRGGBB.
struct buttonColours {
  std::uint32_t border;
  std::uint32_t fill;
  std::uint32_t label;
  friend bool operator==(const buttonColours&, const buttonColours&) = default;
};
// Owner-draw item states that change a button's look.
inline constexpr unsigned stateSelected = 0x1;
inline constexpr unsigned stateDisabled = 0x4;
inline constexpr unsigned stateFocus = 0x10;
inline constexpr unsigned stateNoFocusRect = 0x200;
buttonColours buttonColoursFor(int id, std::string_view language, unsigned itemState);
// Whether the focus rectangle is drawn for this item state.
bool showsFocusRect(unsigned itemState);
// 0xRRGGBB to the system's 0x00BBGGRR.
constexpr std::uint32_t systemColour(std::uint32_t rgb) {
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

// ---- progress panel texts ----------------------------------------------------------

// What the panel texts are computed from.
struct panelState {
  bool ready = false;
  bool running = false;
  std::string client{};          // executable path, empty without a folder
  std::string status{};          // Russian key or empty
  std::string offlineWarning{};  // Russian key or empty
  std::string language{};
  updateProgress progress{};
};

struct progressView {
  std::string title;
  std::string subline;
  double fraction = 0;
};
progressView progressText(const panelState& state);
std::string bytesText(std::string_view language, std::int64_t n);
// The percent beside the title, and whether it is shown at all.
bool showsPercent(const panelState& state);
std::string percentText(double fraction);
// The metric values.
std::string checkedValue(const updateProgress& p);
std::string updatedValue(const updateProgress& p);
std::string speedValue(const panelState& state, std::chrono::system_clock::time_point now);
// The folder line: the client root, or the request to choose one.
std::string folderLine(const panelState& state);
// The client root of an executable path: its last two elements dropped.
std::string dropTwoElements(std::string_view path);

}  // namespace kestrova::ui
