// The progress record of an update run and the callback that receives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrova {

struct updateProgress {
  std::string Phase;  // "manifest", "scan", "download", "apply", "finish" or "offline"
  std::string Path;   // catalog path of the file being worked on, or empty
  int Checked = 0;
  int Total = 0;
  int Updated = 0;
  int Pending = 0;
  std::int64_t Received = 0;
  std::int64_t Bytes = 0;
  // When the download began; the zero time (epoch) before.
  std::chrono::system_clock::time_point Started{};
  // The part of Received that an earlier try had already put on disk; the
  // speed counts only the rest.
  std::int64_t Resumed = 0;
};

// Called on the update task (or one of its download workers), never
// concurrently with itself.
using progressCallback = std::function<void(updateProgress)>;

}  // namespace kestrova
