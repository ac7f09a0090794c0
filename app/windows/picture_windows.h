// The background picture: the JPEG embedded as a resource, decoded with the
// Windows imaging component.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "language/error.h"

namespace kestrova {

struct picture {
  std::vector<std::uint8_t> pixels;  // blue, green, red, 0 per pixel; rows top-down
  int width = 0;
  int height = 0;
};

// Decodes the embedded background JPEG. COM must be initialised on the
// calling thread.
result<picture> decodeBackground(HINSTANCE instance);

}  // namespace kestrova
