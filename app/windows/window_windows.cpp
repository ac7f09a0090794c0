// The launcher window: set-up, message loop, window procedure and buttons.
// The commands behind the buttons are in commands_windows.cpp.
#include "windows/window_windows.h"

#include <dwmapi.h>

#include "text/paths.h"
#include "language/messages.h"
#include "windows/launcher_windows.h"
#include "windows/picture_windows.h"
#include "platform/windows/wide.h"
#include "windows/com_windows.h"
#include "windows/resources.h"

namespace kestrova {
namespace {

// Sets up the launcher window, runs its message loop and turns messages into calls on one window
// record. runWindow decodes the background, fills the record, creates the hidden window with its
// buttons, and then handles messages until WM_DESTROY ends the loop. Button states and captions
// follow the record's flags, so a handler that changes a flag has to call syncButtons afterwards.
// Background work reports through posted messages, and the fields it shares are copied under
// progressLock.
constexpr unsigned boxError = MB_ICONERROR;
constexpr DWORD windowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD buttonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;

// The record lives as long as the process: a game watcher may still report
// into it while the process ends.
launcherWindow* theWindow = nullptr;

// Looks the id up with find, so an id without a button yields null and adds no entry; layout and
// syncButtons skip such ids.
HWND button(const launcherWindow& w, int id) {
  auto it = w.buttons.find(id);
  return it == w.buttons.end() ? nullptr : it->second;
}

}  // namespace

launcherWindow* currentWindow() { return theWindow; }

// ---- buttons -------------------------------------------------------------------------

error launcherWindow::createButtons(HINSTANCE instance) {
  // Each button starts in the state syncButtons gives it: Play enabled for a
  // moment before the first check would take a click that play() then drops.
  for (const ui::buttonRow& row : ui::buttonTable) {
    const DWORD style = buttonStyle | (ui::buttonEnabled(row.id, flags()) ? 0 : WS_DISABLED);
    // Position and size stay zero until layout sets them. The id passed in the menu parameter
    // comes back in the low word of WM_COMMAND.
    HWND b = CreateWindowExW(0, L"BUTTON", ui::wide(text(language, row.label)).get(), style, 0, 0, 0, 0, hwnd,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), instance, nullptr);
    if (b == nullptr) return lastWindowsError();
    buttons[row.id] = b;
  }
  return {};
}

// The client rectangle starts at 0,0, so its right and bottom are the width and height from which
// every button is placed again.
void launcherWindow::layout() {
  RECT area{};
  GetClientRect(hwnd, &area);
  for (const ui::buttonRow& row : ui::buttonTable) {
    HWND b = button(*this, row.id);
    if (b == nullptr) continue;
    const ui::pixelRect r = ui::buttonRect(row, area.right, area.bottom);
    MoveWindow(b, r.left, r.top, r.width(), r.height(), TRUE);
  }
  InvalidateRect(hwnd, nullptr, FALSE);
}

ui::windowFlags launcherWindow::flags() const { return {ready, running, playing, !client.empty()}; }

// Run this after a change of ready, running, playing, client or language: the first two loops set
// what can be clicked, the last sets captions, which also depend on running.
void launcherWindow::syncButtons() {
  for (int id : {ui::idPlay, ui::idSelectFolder, ui::idCheck}) {
    if (HWND b = button(*this, id)) EnableWindow(b, ui::buttonEnabled(id, flags()) ? TRUE : FALSE);
  }
  for (const ui::languageButton& l : ui::languageButtons) {
    if (HWND b = button(*this, l.id)) EnableWindow(b, ui::buttonEnabled(l.id, flags()) ? TRUE : FALSE);
  }
  for (const ui::buttonRow& row : ui::buttonTable) {
    HWND b = button(*this, row.id);
    if (b == nullptr) continue;
    SetWindowTextW(b, ui::wide(ui::buttonLabel(row.id, language, running)).get());
    InvalidateRect(b, nullptr, FALSE);
  }
  InvalidateRect(hwnd, nullptr, FALSE);
}

// ---- the panel texts -------------------------------------------------------------------------

ui::panelState launcherWindow::panelView() const {
  return {ready, running, client, status, offlineWarning, language, progress};
}

ui::progressView launcherWindow::progressText() const { return ui::progressText(panelView()); }

std::string launcherWindow::bytesText(std::int64_t n) const { return ui::bytesText(language, n); }

// ---- the window ---------------------------------------------------------------------------------

error runWindow(const std::string& client, bool child, folderPicker picker) {
  // COM for this thread, undone when the window has closed.
  const win::comApartment com;
  HINSTANCE instance = GetModuleHandleW(nullptr);

  // Decoding needs the COM apartment opened above, and comes before any window exists, so a
  // failure here leaves nothing to destroy.
  result<picture> decoded = decodeBackground(instance);
  if (decoded.err) return decoded.err;

  if (theWindow == nullptr) theWindow = new launcherWindow();
  launcherWindow& w = *theWindow;
  w.client = client;
  w.pickFolder = picker;
  w.language = systemLanguage();
  w.background = std::move(decoded.value.pixels);
  w.bitmap.biWidth = decoded.value.width;
  // A negative height marks the rows as top-down, the order in which they were decoded: 620 rows
  // are stored as -620.
  w.bitmap.biHeight = -decoded.value.height;
  if (!w.client.empty()) w.loadLanguage();

  HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(iconMain));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = nullptr;
  wc.lpszClassName = windowClassName;
  if (RegisterClassExW(&wc) == 0) return lastWindowsError();

  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  UINT dpi = GetDpiForSystem();
  if (dpi == 0) dpi = 96;
  const ui::pixelRect workArea{work.left, work.top, work.right, work.bottom};
  const ui::pixelSize size = ui::clientSizeFor(dpi, workArea);
  RECT outer{0, 0, size.width, size.height};
  // Grows the wanted client area by caption and borders. Left and top can become negative, so the
  // outer size is a difference: left -3 and right 1003 give 1006.
  AdjustWindowRectExForDpi(&outer, windowStyle, FALSE, 0, dpi);
  const int outerWidth = outer.right - outer.left;
  const int outerHeight = outer.bottom - outer.top;
  const ui::pixelPoint at = ui::centredPosition(workArea, outerWidth, outerHeight);

  // Without WS_VISIBLE the window stays hidden until ShowWindow. Messages sent during this call
  // reach windowProc while w.hwnd is not yet set.
  w.hwnd = CreateWindowExW(0, windowClassName, L"Kestrova / Duskmoore", windowStyle, at.x, at.y, outerWidth,
                           outerHeight, nullptr, nullptr, instance, nullptr);
  if (w.hwnd == nullptr) return lastWindowsError();

  const BOOL dark = TRUE;
  DwmSetWindowAttribute(w.hwnd, 20, &dark, sizeof dark);  // DWMWA_USE_IMMERSIVE_DARK_MODE

  if (const error err = w.createButtons(instance)) {
    // Destroying the window also destroys the buttons made before the failure.
    DestroyWindow(w.hwnd);
    return err;
  }
  w.layout();
  w.syncButtons();

  // Asked before the window is shown, so a refusal ends the launcher unseen.
  if (child && !confirmLauncher()) {
    DestroyWindow(w.hwnd);
    return {};
  }
  ShowWindow(w.hwnd, SW_SHOW);
  // Posted rather than called, so the check starts from inside the message loop.
  if (!w.client.empty()) PostMessageW(w.hwnd, autoCheckMessage, 0, 0);

  MSG msg;
  for (;;) {
    // The result has three cases: -1 is a failure, 0 is WM_QUIT, and other values mean a message.
    // Testing only for zero would dispatch an unfilled message after a failure.
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return lastWindowsError();
    if (got == 0) return {};
    // Keyboard navigation between the buttons.
    if (IsDialogMessageW(w.hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
  launcherWindow* w = theWindow;
  if (w == nullptr) return DefWindowProcW(window, message, first, second);
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      // Messages during creation come before any button exists.
      if (!w->buttons.empty()) w->layout();
      return 0;
    case WM_PAINT:
      w->paint(window);
      return 0;
    // Handled here in both cases, because DefWindowProcW would destroy the window at once, even
    // during a run.
    case WM_CLOSE:
      if (w->running) {
        // The window goes once the run has ended, after any rollback.
        w->closing = true;
        w->cancel();
      } else {
        DestroyWindow(window);
      }
      return 0;
    case WM_ERASEBKGND:
      return 1;  // painting covers the whole client area
    case WM_DRAWITEM:
      w->paintButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(second));
      return TRUE;
    case WM_COMMAND:
      // A high word of 0 is a button click; other notifications are dropped.
      if (HIWORD(first) == 0) w->command(LOWORD(first));
      return 0;
    case WM_TIMER:
      // Only the download figures change with time alone.
      if (w->progress.Phase == "download") InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(second);
      // Takes the rectangle Windows suggests for the new DPI; the resulting WM_SIZE lays the
      // buttons out again.
      MoveWindow(window, r->left, r->top, r->right - r->left, r->bottom - r->top, TRUE);
      return 0;
    }
    case progressMessage: {
      {
        // The lock covers only the copy; painting then reads progress on this thread without it.
        // If next is written twice before this runs, both messages show the second state.
        std::lock_guard lock(w->progressLock);
        w->progress = w->next;
      }
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case updateDoneMessage:
      w->finishUpdate();
      return 0;
    case gameDoneMessage: {
      w->playing = false;
      std::string notice;
      {
        std::lock_guard lock(w->progressLock);
        // Copied so that the lock is free before the box opens: its modal loop can deliver
        // progressMessage, which takes the same lock on this thread.
        notice = w->gameNotice;
      }
      w->syncButtons();
      if (!notice.empty()) {
        ShowWindow(window, SW_RESTORE);
        show(notice, boxError);
      }
      return 0;
    }
    case autoCheckMessage:
      // Checked again because a run or a game may have started since the message was posted.
      if (!w->client.empty() && !w->running && !w->playing) w->startUpdate();
      return 0;
    default:
      return DefWindowProcW(window, message, first, second);
  }
}

}  // namespace kestrova
