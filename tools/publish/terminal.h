// Terminal output of the tool's long-running commands: a progress line that
// is redrawn in place, shown only when the stream is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrova::tool {

bool isTerminal(std::FILE* stream);

// Byte counts as operators read them: B, KiB, MiB, GiB with one decimal.
std::string byteText(std::int64_t bytes);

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
