#include "console.h"

#include "language/messages.h"
#include "options.h"
#include "report.h"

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

void printText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void printLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int fail(const parsedArgs& args, std::string_view message) {
  if (runReport::current().active()) {
    runReport::current().problem(std::string(message));
    return exitFailure;
  }
  printLine(stderr, "kestrova " + std::string(args.command().name) + ": " + std::string(message));
  return exitFailure;
}

int fail(const parsedArgs& args, std::string_view what, const error& err) {
  const std::string text = errorText(args.language(), err);
  return fail(args, what.empty() ? text : std::string(what) + ": " + text);
}

std::string durationText(std::chrono::seconds d) {
  const long long s = d.count() < 0 ? 0 : d.count();
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, (s / 60) % 60);
  }
  return text;
}

std::string byteText(std::int64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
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
  if (phase == phase_ && drawn_ && now - last_ < interval) return;
  phase_ = phase;
  last_ = now;
  std::string line = phase + "  " + detail;
  // Blank out what a longer previous line left behind.
  const std::size_t width = line.size();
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
  drawn_ = false;
  width_ = 0;
}

}  // namespace kestrova::tool
