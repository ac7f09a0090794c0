/*
 * Formats byte counts and redraws one progress line in place, drawing nothing when the stream is
 * no terminal.
 */
#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kestrova::tool {

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

std::string byteText(std::int64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  // Units are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", b / 1024.0);
  } else if (bytes < 1024LL * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", b / (1024.0 * 1024.0 * 1024.0));
  }
  return text;
}

void progressLine::show(const std::string& phase, const std::string& detail) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // An update inside the interval is dropped, not queued, so the last detail of a phase may not
  // appear.
  if (phase == phase_ && drawn_ && now - last_ < interval) return;
  phase_ = phase;
  last_ = now;
  std::string line = phase + "  " + detail;
  // Blank out what a longer previous line left behind.
  const std::size_t width = line.size();
  // A 15-character line after one of 20 gets five spaces; width_ then keeps 15, the unpadded
  // length.
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
  std::fprintf(stream_, "\r%s", line.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

void progressLine::finish() {
  if (!drawn_) return;
  std::fputc('\n', stream_);
  std::fflush(stream_);
  // Lets the next show draw at once, even in the same phase, and makes a second finish do nothing.
  drawn_ = false;
  width_ = 0;
}

}  // namespace kestrova::tool
