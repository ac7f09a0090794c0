// The launcher window: its state record, the message loop and window
// procedure, the commands behind the buttons, and painting. Everything here
// runs on the window thread, except the update task and its progress
// callback, which reach the record only through `next`, `result` and
// `gameNotice` under `progressLock` and through posted messages.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"
#include "launcher/window_model.h"
#include "windows/commands_windows.h"

namespace kestrova {

// ---- start-up services --------------------------------------------------------

// The language of the user interface language of any region ("ru" for
// Russian, otherwise "en": languageOfSystemId); asked anew on every call.
std::string systemLanguage();
// A modal box without owner, captioned "Kestrova / Duskmoore", one OK button;
// `style` is the icon: 16 error, 48 warning, 64 information.
void show(const std::string& text, unsigned style);

namespace ui {
// A zero-terminated UTF-16 copy of a text for the W functions. A text holding
// a zero character cannot be passed whole, so it yields no string at all
// (null), which the functions take as no text.
class wideText {
 public:
  explicit wideText(std::string_view text);
  const wchar_t* get() const { return value_ ? value_->c_str() : nullptr; }

 private:
  std::optional<std::wstring> value_;
};
inline wideText wide(std::string_view text) { return wideText(text); }
}  // namespace ui

// ---- the window -------------------------------------------------------------------

inline constexpr UINT progressMessage = WM_APP + 1;
inline constexpr UINT updateDoneMessage = WM_APP + 2;
inline constexpr UINT gameDoneMessage = WM_APP + 3;
inline constexpr UINT autoCheckMessage = WM_APP + 4;
inline constexpr UINT_PTR repaintTimer = 1;
inline constexpr const wchar_t* windowClassName = L"KestrovaDuskmooreUpdaterWindow";

struct launcherWindow {
  HWND hwnd = nullptr;
  folderPicker pickFolder = &browseForFolder;  // "Select folder"
  std::map<int, HWND> buttons;
  std::string client;  // L2.exe in System-ru or System-eu; empty without a folder
  bool ready = false;
  bool running = false;
  bool closing = false;
  bool playing = false;
  std::string language;
  std::string pendingLanguage;
  std::string offlineWarning;
  std::string gameNotice;  // under progressLock
  cancelFunc cancel = [] {};
  updateProgress progress;
  std::mutex progressLock;
  updateProgress next;  // under progressLock
  error result;         // under progressLock
  std::string status;
  std::vector<std::uint8_t> background;  // BGR0 pixels, rows top-down
  // The background's header: 32 bits per pixel, rows top-down.
  BITMAPINFOHEADER bitmap{sizeof(BITMAPINFOHEADER), 0, 0, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::thread task;  // the update run; joined when it has reported its end

  // Window and buttons.
  error createButtons(HINSTANCE instance);
  void layout();
  void syncButtons();

  // Commands and background work.
  void command(int id);
  void startUpdate();
  void finishUpdate();
  void selectFolder();
  void openSite(const std::string& address);
  void play();

  // The game-language choice.
  void setLanguage(const std::string& choice);
  void loadLanguage();

  // Painting.
  void paint(HWND window);
  void paintContent(HDC dc, const RECT& area);
  void paintButton(const DRAWITEMSTRUCT& item);

  // The texts of the progress panel.
  ui::progressView progressText() const;
  std::string bytesText(std::int64_t n) const;
  // What the buttons' states follow.
  ui::windowFlags flags() const;
  ui::panelState panelView() const;
};

// The process-wide window record; the window procedure has no other way to it.
launcherWindow* currentWindow();

// Opens the window for `client` (possibly empty), runs the message loop and
// returns once the window is destroyed; an error when setting it up or the
// loop failed. In child mode a declined hand-over closes it unseen, no error.
// "Select folder" asks `picker`.
error runWindow(const std::string& client, bool child, folderPicker picker = &browseForFolder);
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM first, LPARAM second);

// ---- drawing helpers (client rectangle: only right and bottom matter) ----------------

void panel(HDC dc, const RECT& area, int x, int y, int w, int h);
void paintText(HDC dc, const RECT& area, int x, int y, int w, int h, int size, int weight, std::uint32_t colour,
               std::string_view text, UINT align);
void paintLabel(HDC dc, const RECT& box, const RECT& area, int size, int weight, std::uint32_t colour,
                const wchar_t* face, std::string_view text, UINT align);
void paintRect(HDC dc, const RECT& box, std::uint32_t colour);
void drawMetric(HDC dc, const RECT& area, int x, std::string_view label, std::string_view value);

}  // namespace kestrova
