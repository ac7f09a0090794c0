#include "console.h"

#include "language/messages.h"
#include "options.h"
#include "report.h"

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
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

// The text is in the command's language; the overload above adds the command's name and supplies
// the exit code.
int fail(const parsedArgs& args, std::string_view what, const error& err) {
  const std::string text = errorText(args.language(), err);
  return fail(args, what.empty() ? text : std::string(what) + ": " + text);
}

// Shows two units at most and drops the rest: 185 s gives "3m05s", 3725 s gives "1h02m". A
// negative duration counts as zero.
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

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `columns` columns of `text`, or all of it.
std::string lastColumns(const std::string& text, std::size_t columns) {
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < columns;) {
    --at;
    if (!continuation(text[at])) ++seen;
  }
  return text.substr(at);
}

// The first `columns` columns of `text`, or all of it.
std::string firstColumns(const std::string& text, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if (!continuation(text[at]) && seen++ == columns) break;
  }
  return text.substr(0, at);
}

constexpr const char* ellipsis = "\u2026";

// `text` in at most `columns` columns: shortened at its end, or at its
// start (a path, whose file name is at the end), with an ellipsis.
std::string shortened(const std::string& text, std::size_t columns, bool keepEnd) {
  if (textColumns(text) <= columns) return text;
  if (columns == 0) return {};
  return keepEnd ? ellipsis + lastColumns(text, columns - 1) : firstColumns(text, columns - 1) + ellipsis;
}

// The bar's cells at most, and the fewest worth drawing.
constexpr std::size_t widestBar = 24;
constexpr std::size_t narrowestBar = 10;

}  // namespace

std::size_t textColumns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

std::string fitProgress(const progressParts& parts, std::size_t columns) {
  const std::int64_t shown = std::clamp<std::int64_t>(parts.done, 0, std::max<std::int64_t>(parts.total, 0));
  const int percent = parts.total > 0 ? static_cast<int>(shown * 100 / parts.total) : 0;
  const std::string percentText = parts.measured ? std::to_string(percent) + "%" : std::string();

  // Phase and percentage always, then a short bar, the counts as far as
  // they fit, a longer bar as far as the whole path leaves room, the path.
  std::string head = parts.phase;
  std::size_t used = textColumns(head) + (parts.measured ? 2 + textColumns(percentText) : 0);
  if (used > columns) return shortened(parts.measured ? head + "  " + percentText : head, columns, false);
  std::size_t cells = parts.measured && used + 3 + narrowestBar <= columns ? narrowestBar : 0;
  if (cells > 0) used += cells + 3;
  std::string counts;
  if (!parts.counts.empty() && used + 2 < columns) {
    counts = shortened(parts.counts, columns - used - 2, false);
    used += 2 + textColumns(counts);
  }
  const std::size_t pathWhole = parts.path.empty() ? 0 : 2 + textColumns(parts.path);
  if (cells > 0 && columns > used + pathWhole) {
    const std::size_t more = std::min(widestBar - cells, columns - used - pathWhole);
    cells += more;
    used += more;
  }

  std::string line = head;
  if (parts.measured) {
    line += "  ";
    if (cells > 0) {
      const auto filled = static_cast<std::size_t>(parts.total > 0 ? shown * static_cast<std::int64_t>(cells) / parts.total : 0);
      line += "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] ";
    }
    line += percentText;
  }
  if (!counts.empty()) line += "  " + counts;
  // A path shorter than a few columns says nothing.
  if (!parts.path.empty() && columns >= used + 2 + 4) line += "  " + shortened(parts.path, columns - used - 2, true);
  return line;
}

std::size_t terminalColumns(std::FILE* stream) {
  if (!isTerminal(stream)) return 0;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (GetConsoleScreenBufferInfo(h, &info) && info.srWindow.Right >= info.srWindow.Left) {
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  struct winsize size {};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<std::size_t>(n);
  }
  return 80;
}

namespace {

// Whether the terminal takes "erase to the end of the line"; a dumb one is
// overwritten with spaces instead.
bool erases() {
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace

void progressLine::show(const std::string& phase, const std::string& detail) {
  show(progressParts{.phase = phase, .counts = detail});
}

void progressLine::show(const progressParts& parts) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (parts.phase == phase_ && drawn_ && now - last_ < interval) return;
  phase_ = parts.phase;
  last_ = now;
  // Asked at every redraw: a resized terminal is followed at once. The last
  // column stays free, since writing it makes some terminals wrap.
  const std::size_t columns = std::max<std::size_t>(terminalColumns(stream_), 2) - 1;
  std::string line = "\r" + fitProgress(parts, columns);
  const std::size_t width = textColumns(line) - 1;
  if (erases()) {
    line += "\x1b[K";
  } else if (const std::size_t before = std::min(width_, columns); width < before) {
    line.append(before - width, ' ');
  }
  width_ = width;
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
  drawn_ = true;
}

void progressLine::finish() {
  if (!drawn_) return;
  const std::string blank = erases() ? "\r\x1b[K" : "\r" + std::string(width_, ' ') + "\r";
  std::fwrite(blank.data(), 1, blank.size(), stream_);
  std::fflush(stream_);
  drawn_ = false;
  width_ = 0;
}

}  // namespace kestrova::tool
