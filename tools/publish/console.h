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

class progressLine {
 public:
  explicit progressLine(std::FILE* stream) : stream_(stream), enabled_(isTerminal(stream)) {}
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;
  ~progressLine() { finish(); }

  bool enabled() const { return enabled_; }
  // Redraws the line; a change of `phase` always draws, otherwise at most
  // once per interval.
  void show(const std::string& phase, const std::string& detail);
  // Ends the line so that the next output starts on a fresh one.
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
