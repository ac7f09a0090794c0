// Painting of the launcher window: the background picture, the headings, the
// progress and folder panels, the footer, and the owner-drawn buttons. The
// layout is the 1000 x 620 design space stretched to the client area.
#include <chrono>

#include "language/messages.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "windows/window_windows.h"

namespace kestrova {
namespace {

constexpr std::uint32_t lightText = 0xF4EADB;
constexpr std::uint32_t gold = 0xF2C687;
constexpr std::uint32_t mutedText = 0xC1B7AA;
constexpr std::uint32_t trackColour = 0x2B2C30;
constexpr std::uint32_t panelBorder = 0x514538;
constexpr std::uint32_t panelFill = 0x15171D;
// DT_VCENTER takes effect only together with DT_SINGLELINE. DT_NOPREFIX draws an ampersand in a
// label as it is instead of underlining the next letter.
constexpr UINT textFlags = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;

RECT toRect(const ui::pixelRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// A box too small for the inset comes back inverted: left 0, right 1 shrunk by 1 gives left 1,
// right 0. paintRect drops such a box.
RECT shrunk(const RECT& r, int by) { return {r.left + by, r.top + by, r.right - by, r.bottom - by}; }

}  // namespace

void paintRect(HDC dc, const RECT& box, std::uint32_t colour) {
  if (box.left >= box.right || box.top >= box.bottom) return;
  const win::gdiObject<HBRUSH> brush(CreateSolidBrush(ui::systemColour(colour)));
  if (!brush) return;
  FillRect(dc, &box, brush.get());
}

// `box` places the text, while `area` only supplies the client height that scales the font, so
// labels in boxes of different heights keep matching sizes.
void paintLabel(HDC dc, const RECT& box, const RECT& area, int size, int weight, std::uint32_t colour,
                const wchar_t* face, std::string_view label, UINT align) {
  // The font is declared before its selection, so it is out of the device context again by the
  // time it is deleted.
  const win::gdiObject<HFONT> font(CreateFontW(ui::fontHeight(size, area.bottom), 0, 0, 0, weight, 0, 0, 0,
                                               DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, face));
  const win::dcSelection selected(dc, font.get());
  SetTextColor(dc, ui::systemColour(colour));
  // Without transparent mode, DrawTextW would fill a block of background colour behind the
  // letters, over the picture or panel.
  SetBkMode(dc, TRANSPARENT);
  RECT r = box;
  const std::wstring wideLabel = wide(label);
  DrawTextW(dc, wideLabel.c_str(), -1, &r, align | textFlags);
}

void paintText(HDC dc, const RECT& area, int x, int y, int w, int h, int size, int weight, std::uint32_t colour,
               std::string_view label, UINT align) {
  const RECT box = toRect(ui::designRect(area.right, area.bottom, x, y, w, h));
  paintLabel(dc, box, area, size, weight, colour, L"Segoe UI", label, align);
}

// The border is no outline: the whole box is filled first, and the second fill covers all but its
// edge.
void panel(HDC dc, const RECT& area, int x, int y, int w, int h) {
  const RECT box = toRect(ui::designRect(area.right, area.bottom, x, y, w, h));
  paintRect(dc, box, panelBorder);
  // One pixel of border at every scale.
  paintRect(dc, shrunk(box, 1), panelFill);
}

// Callers step x by 278, which leaves 20 design units between the 258-wide columns.
void drawMetric(HDC dc, const RECT& area, int x, std::string_view label, std::string_view value) {
  paintText(dc, area, x, 407, 258, 19, 12, 700, mutedText, label, 0);
  paintText(dc, area, x, 429, 258, 28, 20, 650, lightText, value, 0);
}

void launcherWindow::paint(HWND window) {
  const win::paintScope painting(window);
  const HDC dc = painting.dc();
  if (dc == nullptr) return;
  RECT area{};
  GetClientRect(window, &area);
  if (area.right - area.left < 1 || area.bottom - area.top < 1) return;
  // Declared before its selection, so that the bitmap is put back out of
  // the memory context before either is deleted.
  const win::memoryDC memory(CreateCompatibleDC(dc));
  // Made from the window's context, not the memory one: a new memory context holds a monochrome
  // bitmap, and a surface compatible with that would lose all colour.
  const win::gdiObject<HBITMAP> surface(CreateCompatibleBitmap(dc, area.right, area.bottom));
  if (memory && surface) {
    const win::dcSelection selected(memory.get(), surface.get());
    paintContent(memory.get(), area);
    BitBlt(dc, 0, 0, area.right, area.bottom, memory.get(), 0, 0, SRCCOPY);
    return;
  }
  // Without an off-screen surface, draw straight onto the window.
  paintContent(dc, area);
}

// Draws back to front and starts with a picture over the whole client area, so a frame never
// depends on earlier pixels. Both the off-screen and the direct path rely on that.
void launcherWindow::paintContent(HDC dc, const RECT& area) {
  const int W = area.right;
  const int H = area.bottom;
  SetStretchBltMode(dc, HALFTONE);
  // The source height must be positive, but the header stores it negative for rows that run
  // top-down: a biHeight of -620 is passed as 620.
  StretchDIBits(dc, 0, 0, W, H, 0, 0, bitmap.biWidth, -bitmap.biHeight, background.data(),
                reinterpret_cast<const BITMAPINFO*>(&bitmap), DIB_RGB_COLORS, SRCCOPY);

  paintText(dc, area, 87, 0, 250, 73, 19, 700, lightText, "Kestrova", 0);
  paintText(dc, area, 36, 108, 600, 28, 15, 650, gold, std::string(ui::gameLine), 0);
  // These are edges, not a position and size as in paintText. Multiplying before dividing keeps
  // the integer scaling exact to the pixel: at W = 1500 the left edge is 1500 * 34 / 1000 = 51.
  const RECT title{W * 34 / 1000, H * 139 / 620, W * 634 / 1000, H * 215 / 620};
  paintLabel(dc, title, area, 65, 700, lightText, L"Georgia", "Kestrova", 0);
  paintText(dc, area, 37, 214, 600, 29, 20, 500, lightText, text(language, "Tallowind - проверка патча и запуск игры"),
            0);

  // One snapshot serves the title, percentage, bar, speed and folder line, so they agree within a
  // frame.
  const ui::panelState state = panelView();
  const ui::progressView view = ui::progressText(state);
  panel(dc, area, 35, 283, 930, 195);
  paintText(dc, area, 59, 300, 760, 26, 20, 650, lightText, view.title, 0);
  if (ui::showsPercent(state)) {
    paintText(dc, area, 838, 300, 101, 26, 20, 700, gold, ui::percentText(view.fraction), DT_RIGHT);
  }
  const ui::pixelRect track = ui::progressTrack(W, H);
  paintRect(dc, toRect(track), trackColour);
  // The fill goes over the track just painted, so the order of these two calls matters.
  paintRect(dc, toRect(ui::progressFill(track, view.fraction)), gold);
  paintText(dc, area, 59, 365, 882, 26, 14, 400, mutedText, view.subline, 0);

  drawMetric(dc, area, 59, text(language, "ПРОВЕРЕНО"), ui::checkedValue(progress));
  drawMetric(dc, area, 337, text(language, "ОБНОВЛЕНО"), ui::updatedValue(progress));
  drawMetric(dc, area, 615, text(language, "СКОРОСТЬ"), ui::speedValue(state, std::chrono::system_clock::now()));

  panel(dc, area, 35, 498, 930, 61);
  paintText(dc, area, 59, 503, 700, 19, 12, 700, gold, text(language, "ПАПКА ИГРЫ"), 0);
  // For a path too long for the box, DT_PATH_ELLIPSIS asks for the cut in the middle, which keeps
  // the last folder name readable.
  paintText(dc, area, 59, 524, 700, 24, 15, 400, lightText, ui::folderLine(state), DT_PATH_ELLIPSIS);
  paintText(dc, area, 36, 570, 405, 36, 14, 400, mutedText,
            text(language, "Duskmoore  ·  Windows x64  ·  Язык игры:"), 0);
}

void launcherWindow::paintButton(const DRAWITEMSTRUCT& item) {
  RECT area{};
  // The font scales with the launcher window's height, so its client area is needed here; the
  // button's own rectangle would give tiny text.
  GetClientRect(hwnd, &area);
  const int id = static_cast<int>(item.CtlID);
  const std::string label = ui::buttonLabel(id, language, running);
  const ui::buttonColours colours = ui::buttonColoursFor(id, language, item.itemState);
  paintRect(item.hDC, item.rcItem, colours.border);
  const RECT inner = shrunk(item.rcItem, 1);
  paintRect(item.hDC, inner, colours.fill);
  paintLabel(item.hDC, inner, area, 15, 650, colours.label, L"Segoe UI", label, DT_CENTER);
  if (ui::showsFocusRect(item.itemState)) {
    // DrawFocusRect inverts pixels, so a second call on the same spot would erase the frame. The
    // fills above repaint the button each time, which keeps it visible.
    const RECT focus = shrunk(item.rcItem, 4);
    DrawFocusRect(item.hDC, &focus);
  }
}

}  // namespace kestrova
