#include "launcher/game_launch.h"

#include <cstdio>
#include <ctime>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"

namespace kestrova {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct civilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

civilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::int64_t roundedMilliseconds(std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t perMs = 1'000'000;
  const std::int64_t ns = elapsed.count();
  std::int64_t ms = ns / perMs;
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
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  out += std::to_string(seconds);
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
  out += positiveDuration(static_cast<std::uint64_t>(-(milliseconds + 1)) + 1);
  return out;
}

std::string rfc3339Text(std::chrono::system_clock::time_point time, int offsetSeconds) {
  const std::int64_t local = unixSeconds(time) + offsetSeconds;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secondOfDay = local - days * 86400;
  const civilDate date = civilFromDays(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(date.year),
                date.month, date.day, static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  std::string out(buffer);
  // The offset is written to the minute, as RFC 3339 allows no more.
  const int offsetMinutes = offsetSeconds / 60;
  if (offsetMinutes == 0) return out + "Z";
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
  const std::int64_t localSeconds =
      daysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          86400 +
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
  error closed = opened.value.close();
  return {path, join({written, closed})};
}

std::string exitMessage(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime) {
  if (exit.err) return text(language, "Не удалось получить код l2.exe: ") + errorText(language, exit.err);
  return formatf(text(language, "l2.exe завершился с кодом 0x%08X через %s"), static_cast<unsigned>(exit.code),
                 durationText(roundedMilliseconds(runTime)));
}

std::string exitNotice(std::string_view language, const gameExit& exit, std::chrono::nanoseconds runTime,
                       const std::string& message, const result<std::string>& logged) {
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
