// The launcher window: set-up, message loop, window procedure and buttons.
// The commands behind the buttons are in commands_windows.cpp.
#include "windows/window_windows.h"

#include <dwmapi.h>
#include <wincodec.h>

#include "core/folder.h"
#include "text/paths.h"
#include "language/messages.h"
#include "windows/handover.h"
#include "platform/windows/wide.h"
#include "windows/resources.h"

namespace kestrova {
namespace {

constexpr unsigned boxError = MB_ICONERROR;
constexpr DWORD windowStyle = 0x02CA0000;  // overlapped, caption, system menu, minimise box, clip children
constexpr DWORD buttonStyle = 0x5001000B;  // child, visible, tab stop, owner-drawn

// The record lives as long as the process: a game watcher may still report
// into it while the process ends.
launcherWindow* theWindow = nullptr;

error hresultError(HRESULT hr) { return windowsError(static_cast<unsigned long>(hr)); }

// A COM interface pointer released on every way out.
template <class T>
struct comPtr {
  T* p = nullptr;
  comPtr() = default;
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for this thread, undone when the window has closed.
struct comApartment {
  bool active = false;
  comApartment() : active(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) >= 0) {}
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;
  ~comApartment() {
    if (active) CoUninitialize();
  }
};

struct picture {
  std::vector<std::uint8_t> pixels;  // blue, green, red, 0 per pixel; rows top-down
  int width = 0;
  int height = 0;
};

// Decodes the embedded background JPEG with the Windows imaging component.
result<picture> decodeBackground(HINSTANCE instance) {
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(backgroundPicture), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return {{}, lastWindowsError()};
  HGLOBAL loaded = LoadResource(instance, found);
  const DWORD size = SizeofResource(instance, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr || size == 0) return {{}, lastWindowsError()};

  comPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return {{}, hresultError(hr)};
  comPtr<IWICStream> stream;
  if (hr = factory->CreateStream(stream.out()); FAILED(hr)) return {{}, hresultError(hr)};
  hr = stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  // The picture is a JPEG: its decoder is asked for by name, which spares
  // the start the search through every installed decoder.
  comPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, decoder.out());
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  comPtr<IWICBitmapFrameDecode> frame;
  if (hr = decoder->GetFrame(0, frame.out()); FAILED(hr)) return {{}, hresultError(hr)};
  UINT width = 0;
  UINT height = 0;
  if (hr = frame->GetSize(&width, &height); FAILED(hr)) return {{}, hresultError(hr)};
  picture out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  WICPixelFormatGUID format{};
  if (hr = frame->GetPixelFormat(&format); FAILED(hr)) return {{}, hresultError(hr)};
  if (IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    // Colour JPEG pixels come as blue, green, red: each gets its fourth
    // byte here, without a format converter (which the start would pay for).
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> rows(count * 3);
    hr = frame->CopyPixels(nullptr, width * 3, static_cast<UINT>(rows.size()), rows.data());
    if (FAILED(hr)) return {{}, hresultError(hr)};
    for (std::size_t i = 0; i < count; ++i) {
      out.pixels[i * 4] = rows[i * 3];
      out.pixels[i * 4 + 1] = rows[i * 3 + 1];
      out.pixels[i * 4 + 2] = rows[i * 3 + 2];
      out.pixels[i * 4 + 3] = 0;
    }
    return {std::move(out), {}};
  }
  comPtr<IWICFormatConverter> converter;
  if (hr = factory->CreateFormatConverter(converter.out()); FAILED(hr)) return {{}, hresultError(hr)};
  hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                             WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.pixels.size()), out.pixels.data());
  if (FAILED(hr)) return {{}, hresultError(hr)};
  // The fourth byte of every pixel is 0, whatever the converter left there.
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0;
  return {std::move(out), {}};
}

HWND button(const launcherWindow& w, int id) {
  auto it = w.buttons.find(id);
  return it == w.buttons.end() ? nullptr : it->second;
}

}  // namespace

launcherWindow* currentWindow() { return theWindow; }

// ---- buttons -------------------------------------------------------------------------

error launcherWindow::createButtons(HINSTANCE instance) {
  for (const ui::buttonRow& row : ui::buttonTable) {
    HWND b = CreateWindowExW(0, L"BUTTON", ui::wide(text(language, row.label)).get(), buttonStyle, 0, 0, 0, 0, hwnd,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), instance, nullptr);
    if (b == nullptr) return lastWindowsError();
    buttons[row.id] = b;
  }
  return {};
}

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

void launcherWindow::syncButtons() {
  const ui::windowFlags flags{ready, running, playing, !client.empty()};
  for (int id : {ui::idPlay, ui::idSelectFolder, ui::idCheck, ui::idRussian, ui::idEnglish}) {
    if (HWND b = button(*this, id)) EnableWindow(b, ui::buttonEnabled(id, flags) ? TRUE : FALSE);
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

error runWindow(const std::string& client, bool child) {
  const comApartment com;
  HINSTANCE instance = GetModuleHandleW(nullptr);

  result<picture> decoded = decodeBackground(instance);
  if (decoded.err) return decoded.err;

  if (theWindow == nullptr) theWindow = new launcherWindow();
  launcherWindow& w = *theWindow;
  w.client = client;
  w.language = systemLanguage();
  w.background = std::move(decoded.value.pixels);
  w.bitmap.Width = decoded.value.width;
  w.bitmap.Height = -decoded.value.height;
  if (!w.client.empty()) w.loadLanguage();

  HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(iconMain));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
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
  AdjustWindowRectExForDpi(&outer, windowStyle, FALSE, 0, dpi);
  const int outerWidth = outer.right - outer.left;
  const int outerHeight = outer.bottom - outer.top;
  const ui::pixelPoint at = ui::centredPosition(workArea, outerWidth, outerHeight);

  w.hwnd = CreateWindowExW(0, windowClassName, L"Kestrova / Duskmoore", windowStyle, at.x, at.y, outerWidth,
                           outerHeight, nullptr, nullptr, instance, nullptr);
  if (w.hwnd == nullptr) return lastWindowsError();

  const BOOL dark = TRUE;
  DwmSetWindowAttribute(w.hwnd, 20, &dark, sizeof dark);  // DWMWA_USE_IMMERSIVE_DARK_MODE

  if (const error err = w.createButtons(instance)) {
    DestroyWindow(w.hwnd);
    return err;
  }
  w.layout();
  w.syncButtons();

  if (child && !confirmLauncher()) {
    DestroyWindow(w.hwnd);
    return {};
  }
  ShowWindow(w.hwnd, SW_SHOW);
  if (!w.client.empty()) PostMessageW(w.hwnd, autoCheckMessage, 0, 0);

  MSG msg;
  for (;;) {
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
      if (HIWORD(first) == 0) w->command(LOWORD(first));
      return 0;
    case WM_TIMER:
      // Only the download figures change with time alone.
      if (w->progress.Phase == "download") InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(second);
      MoveWindow(window, r->left, r->top, r->right - r->left, r->bottom - r->top, TRUE);
      return 0;
    }
    case progressMessage: {
      {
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
      if (!w->client.empty() && !w->running && !w->playing) w->startUpdate();
      return 0;
    default:
      return DefWindowProcW(window, message, first, second);
  }
}

}  // namespace kestrova
