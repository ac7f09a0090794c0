/*
 * Makes a 32-bit bitmap in memory that GDI draws on through a device context and the caller reads
 * back as plain pixels.
 */
#include "support/canvas.h"

#ifdef _WIN32

namespace kestrova::test {

canvas::canvas(int w, int h) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  // A negative height makes row 0 the top row.
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  dc_ = CreateCompatibleDC(screen);
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  pixels_ = static_cast<std::uint32_t*>(bits);
  if (dc_ != nullptr && bitmap_ != nullptr) previous_ = SelectObject(dc_, bitmap_);
}

canvas::~canvas() {
  // A bitmap still selected into a context cannot be deleted, so the old one goes back first.
  if (previous_ != nullptr) SelectObject(dc_, previous_);
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  if (dc_ != nullptr) DeleteDC(dc_);
}

const std::uint32_t* canvas::pixels() const {
  GdiFlush();
  return pixels_;
}

}  // namespace kestrova::test

#endif
