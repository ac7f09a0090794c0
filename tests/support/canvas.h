// A 32-bit top-down bitmap to draw on and read back, for the programs that
// check what the launcher draws (Windows only).
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>

namespace kestrova::test {

// w x h pixels (blue, green, red, unused per pixel; rows top-down) selected
// into a memory context compatible with the screen. Everything is released
// with the object.
class canvas {
 public:
  canvas(int w, int h);
  canvas(const canvas&) = delete;
  canvas& operator=(const canvas&) = delete;
  ~canvas();

  bool ready() const { return previous_ != nullptr && pixels_ != nullptr; }
  HDC dc() const { return dc_; }
  // The pixels, after GdiFlush; w * h values.
  const std::uint32_t* pixels() const;

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  std::uint32_t* pixels_ = nullptr;
};

}  // namespace kestrova::test
#endif
