// What the tool's commands print: texts and errors on the right stream, a
// progress line redrawn in place (only on a terminal), and the byte counts
// and durations operators read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova::tool {

class parsedArgs;

bool isTerminal(std::FILE* stream);

// Writes the bytes as they are (UTF-8) and flushes.
void printText(std::FILE* stream, std::string_view text);
// The same with a line feed after it.
void printLine(std::FILE* stream, std::string_view text);

// "kestrova COMMAND: message" on standard error; returns exitFailure.
int fail(const parsedArgs& args, std::string_view message);
// The same for an error, in the command's language: "what: error text", or
// only the error's text when `what` is empty.
int fail(const parsedArgs& args, std::string_view what, const error& err);

// Byte counts as operators read them: B, KiB, MiB, GiB with one decimal.
std::string byteText(std::int64_t bytes);
// A duration as "12s", "3m05s" or "1h02m".
std::string durationText(std::chrono::seconds d);

// What one progress line shows, from the most to the least needed: the
// phase, the percentage, the counts, the path, and a bar drawn in the room
// that is left.
struct progressParts {
  std::string phase;
  bool measured = false;  // a bar and a percentage of done / total
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string counts;  // "3/16", "1.2 MiB / 2.9 MiB  3.0 MiB/s  5s left"
  std::string path;    // shortened from its start when the line is narrow
};

// Columns a text takes on a terminal: one per character.
std::size_t textColumns(std::string_view text);

// The line for `parts` in at most `columns` columns.
std::string fitProgress(const progressParts& parts, std::size_t columns);

// The columns of the terminal `stream` is, asked again at every call so
// that a resized window is followed; 0 when it is not a terminal.
std::size_t terminalColumns(std::FILE* stream);

// One line redrawn in place on a terminal (nothing otherwise), fitted to
// the terminal's width at every redraw so that it never wraps, and erased
// when it ends.
class progressLine {
 public:
  explicit progressLine(std::FILE* stream, bool wanted = true)
      : stream_(stream), enabled_(wanted && isTerminal(stream)) {}
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;
  ~progressLine() { finish(); }

  bool enabled() const { return enabled_; }
  // Redraws the line; a change of phase always draws, otherwise at most
  // once per interval.
  void show(const progressParts& parts);
  // The same for a phase and a text of its own.
  void show(const std::string& phase, const std::string& detail);
  // Erases the line, so that the next output starts where it began.
  void finish();

  static constexpr std::chrono::milliseconds interval{65};

 private:
  std::FILE* stream_;
  bool enabled_;
  bool drawn_ = false;
  std::size_t width_ = 0;
  std::string phase_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kestrova::tool
