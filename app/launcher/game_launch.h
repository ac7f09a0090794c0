// The game launch as the launcher sees it once the process exists: the launch
// log, the run time text and the notice the window shows when the game ends.
// The process start and the wait itself are the platform's (start_windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

inline constexpr const char* launchLogName = "Kestrova-Duskmoore-launch.log";

// Below this run time an exit with code 0 is still reported: the game most
// likely failed to come up.
inline constexpr std::chrono::nanoseconds quietExitAfter = std::chrono::seconds(8);

// What waiting for the game yields: its 32-bit exit code, or an error when no
// exit status could be had.
struct gameExit {
  std::uint32_t code = 0;
  error err;
};
// Runs once, on the watcher's thread; blocks until the game has ended.
using waitOperation = std::function<gameExit()>;

// A run time rounded to the nearest millisecond, halves away from zero.
std::int64_t roundedMilliseconds(std::chrono::nanoseconds elapsed);
// The compact run time: "0s", "850ms", "7.25s", "2m5s", "1h0m3.5s".
std::string durationText(std::int64_t milliseconds);

// RFC 3339 to the second for a point in time seen at a UTC offset (seconds
// east of UTC): "2025-03-01T18:04:05+03:00", or "...Z" for offset 0.
std::string rfc3339Text(std::chrono::system_clock::time_point time, int offsetSeconds);
// The local zone's offset from UTC at that time, in seconds east of UTC.
int localUtcOffsetSeconds(std::chrono::system_clock::time_point time);
// The current local time as above.
std::string localTimestamp();

// One line of the launch log: "<time>  <message>\r\n".
std::string launchLogLine(std::string_view timestamp, std::string_view message);

// Appends one line to the launch log in the client root of `executable` (two
// levels above it). The path comes back whenever the file was opened, also
// when writing or closing it failed.
result<std::string> logGameStart(const std::string& executable, const std::string& message);

// The message of a game exit in `language`: the exit code and run time, or
// the reason the exit code could not be had.
std::string exitMessage(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime);

// The notice the window shows for an exit: empty for a clean exit (code 0)
// after a normal run; otherwise the message, with the log reference when the
// line reached the log.
std::string exitNotice(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime,
                       const std::string& message, const result<std::string>& logged);

// The whole watch of one launch, minus the hand-over to the window: waits,
// logs the exit line and returns the notice.
std::string watchGame(const waitOperation& wait, std::chrono::steady_clock::time_point launched,
                      const std::string& language, const std::string& executable);

}  // namespace kestrova
