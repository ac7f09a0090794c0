#include "launcher/game_launch.h"

#include <cstdio>
#include <ctime>

#include "core/client_rules.h"
#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"

namespace kestrova {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  // floor goes to the earlier second even before 1970 (-0.5 s gives -1), matching the rounding in
  // rfc3339Text.
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::int64_t roundedMilliseconds(std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t perMs = 1'000'000;
  const std::int64_t ns = elapsed.count();
  std::int64_t ms = ns / perMs;
  // The remainder takes the sign of `ns`, hence the two checks: 1,500,000 ns gives 1 and 500,000,
  // so 2; -1,500,000 ns gives -2.
  const std::int64_t rest = ns % perMs;
  if (rest >= perMs / 2) ++ms;
  if (rest <= -perMs / 2) --ms;
  return ms;
}

namespace {

std::string positiveDuration(std::uint64_t milliseconds) {
  std::string out;
  if (milliseconds < 1000) {
    out = std::to_string(milliseconds);
    out += "ms";
    return out;
  }
  const std::uint64_t hours = milliseconds / 3'600'000;
  const std::uint64_t minutes = milliseconds / 60'000 % 60;
  const std::uint64_t seconds = milliseconds / 1000 % 60;
  const std::uint64_t fraction = milliseconds % 1000;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  // Minutes are written after hours even when zero: 3,603,500 ms becomes "1h0m3.5s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  out += std::to_string(seconds);
  // A non-zero fraction guarantees a digit that stops the trimming below before the point: 250
  // gives ".250", then ".25".
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03u", static_cast<unsigned>(fraction));
    std::string decimals(digits);
    while (decimals.back() == '0') decimals.pop_back();
    out += decimals;
  }
  out += 's';
  return out;
}

}  // namespace

std::string durationText(std::int64_t milliseconds) {
  if (milliseconds == 0) return "0s";
  if (milliseconds > 0) return positiveDuration(static_cast<std::uint64_t>(milliseconds));
  // Only reachable through a clock that went backwards; keep the sign.
  std::string out = "-";
  // Adding 1 before negating keeps the lowest int64 value from overflowing: -5 becomes 4, then 5.
  out += positiveDuration(static_cast<std::uint64_t>(-(milliseconds + 1)) + 1);
  return out;
}

std::string rfc3339Text(std::chrono::system_clock::time_point time, int offsetSeconds) {
  using namespace std::chrono;
  // The offset is added before the split into date and time, so the date rolls over too: 22:30 UTC
  // at +10800 is 01:30 the next day.
  const sys_seconds local = floor<seconds>(time) + seconds{offsetSeconds};
  const sys_days midnight = floor<days>(local);
  const year_month_day date{midnight};
  const hh_mm_ss<seconds> timeOfDay{local - midnight};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(timeOfDay.hours().count()), static_cast<int>(timeOfDay.minutes().count()),
                static_cast<int>(timeOfDay.seconds().count()));
  std::string out(buffer);
  // The offset is written to the minute, as RFC 3339 allows no more.
  const int offsetMinutes = offsetSeconds / 60;
  if (offsetMinutes == 0) return out + "Z";
  // The sign is printed separately because the hours alone can lose it: -1800 s is "-00:30".
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out + buffer;
}

int localUtcOffsetSeconds(std::chrono::system_clock::time_point time) {
  std::tm local{};
#ifdef _WIN32
  __time64_t t = static_cast<__time64_t>(unixSeconds(time));
  if (_localtime64_s(&local, &t) != 0) return 0;
#else
  std::time_t t = static_cast<std::time_t>(unixSeconds(time));
  if (localtime_r(&t, &local) == nullptr) return 0;
#endif
  using namespace std::chrono;
  const sys_days date{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                      day{static_cast<unsigned>(local.tm_mday)}};
  // Reads the local calendar fields as if they were UTC; the distance from the real time is the
  // offset. 18:04:05 local for 15:04:05 UTC gives 10800.
  const std::int64_t localSeconds = duration_cast<seconds>(date.time_since_epoch()).count() +
                                    local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<int>(localSeconds - static_cast<std::int64_t>(t));
}

std::string localTimestamp() {
  const auto now = std::chrono::system_clock::now();
  return rfc3339Text(now, localUtcOffsetSeconds(now));
}

std::string launchLogLine(std::string_view timestamp, std::string_view message) {
  return formatf("%s  %s\r\n", timestamp, message);
}

result<std::string> logGameStart(const std::string& executable, const std::string& message) {
  const std::string path = joinPath(clientRootOf(executable), launchLogName);
  if (error e = safePath(path)) return {{}, e};
  result<platform::file> opened = platform::openAppend(path);
  if (opened.err) return {{}, opened.err};
  const std::string line = launchLogLine(localTimestamp(), message);
  error written = opened.value.write(line.data(), line.size());
  // Closed even after a failed write, and both errors are joined.
  error closed = opened.value.close();
  return {path, join({written, closed})};
}

std::string exitMessage(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime) {
  if (exit.err) return failureText(language, "Не удалось получить код l2.exe: ", exit.err);
  return formatf(text(language, "l2.exe завершился с кодом 0x%08X через %s"), static_cast<unsigned>(exit.code),
                 durationText(roundedMilliseconds(runTime)));
}

std::string exitNotice(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime,
                       const std::string& message, const result<std::string>& logged) {
  // Compares rounded milliseconds, so 7,999,500,000 ns already counts as 8000 and a normal run.
  const bool normalRun = roundedMilliseconds(runTime) >=
                         std::chrono::duration_cast<std::chrono::milliseconds>(quietExitAfter).count();
  if (!exit.err && exit.code == 0 && normalRun) return {};
  std::string notice = message;
  if (!logged.err) notice += text(language, "\n\nЖурнал: ") + logged.value;
  return notice;
}

std::string watchGame(const waitOperation& wait, std::chrono::steady_clock::time_point launched,
                      const std::string& language, const std::string& executable) {
  const gameExit exit = wait();
  const auto runTime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - launched);
  const std::string message = exitMessage(language, exit, runTime);
  const result<std::string> logged = logGameStart(executable, message);
  return exitNotice(language, exit, runTime, message, logged);
}

}  // namespace kestrova
