/*
 * Covers what surrounds a started game: wording durations and times, appending to the launch log
 * and reporting how the game ended. watchGame() ties these together: it runs the wait operation,
 * measures the time since the given start, logs the exit message and returns the notice for the
 * player, which is empty when there is nothing to report. The formatting tests are plain tables,
 * while the log tests work on real folders made by clientFolder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "platform/platform.h"
#include "launcher/game_launch.h"
#include "language/messages.h"
#include "support/tempdir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// A client root (Cyrillic on purpose: players' folders often are) with the
// two system folders.
class clientFolder {
 public:
  clientFolder() {
    dir_.mkdir("Игра Duskmoore/System-ru");
    dir_.mkdir("Игра Duskmoore/System-eu");
  }
  std::string root() const { return dir_.at("Игра Duskmoore"); }
  // The tests create no file at this path. It serves as the starting point from which the log is
  // found, in the folder above the system folder.
  std::string exe(const char* folder = "System-ru") const {
    return dir_.at(std::string("Игра Duskmoore/") + folder + "/L2.exe");
  }
  std::string log() const { return dir_.at(logName); }
  std::string readLog() const { return dir_.read(logName); }
  const test::tempDir& dir() const { return dir_; }

 private:
  // The log lies in the client root, beside the two system folders, so both executables share it.
  static constexpr const char* logName = "Игра Duskmoore/Kestrova-Duskmoore-launch.log";
  test::tempDir dir_;
};

TEST(GameLaunch, DurationTextIsCompact) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "0s"},        {1, "1ms"},           {500, "500ms"},     {850, "850ms"},       {999, "999ms"},
      {1000, "1s"},     {1001, "1.001s"},     {3000, "3s"},       {7250, "7.25s"},      {59999, "59.999s"},
      {60000, "1m0s"},  {61500, "1m1.5s"},    {125000, "2m5s"},   {3600000, "1h0m0s"},  {3603500, "1h0m3.5s"},
      {3723040, "1h2m3.04s"}, {90000000, "25h0m0s"}, {-1500, "-1.5s"},
  };
  // The largest non-zero unit comes first and the smaller ones follow even when zero: 60000 is
  // "1m0s" and 3600000 is "1h0m0s". Fractions lose their trailing zeros, so 3723040 gives 1h, 2m
  // and 3.04s. Hours do not roll over into days, as 90000000 shows with "25h0m0s".
  for (const auto& c : cases) EXPECT_EQ(durationText(c.ms), c.text) << c.ms;
}

TEST(GameLaunch, RunTimeRoundsHalvesAwayFromZero) {
  const struct {
    std::chrono::nanoseconds elapsed;
    std::int64_t ms;
  } cases[] = {
      {0ns, 0},          {499'999ns, 0},       {500'000ns, 1},        {1'499'999ns, 1},
      {1'500'000ns, 2},  {7'999'499'999ns, 7999}, {7'999'500'000ns, 8000}, {-500'000ns, -1},
      {-499'999ns, 0},   {3s, 3000},
  };
  // Half a millisecond is the turning point on both sides of zero: 499'999 ns gives 0, 500'000 ns
  // gives 1 and -500'000 ns gives -1. The rows around 7.9995 s matter to exitNotice(), which
  // compares the rounded value.
  for (const auto& c : cases) EXPECT_EQ(roundedMilliseconds(c.elapsed), c.ms) << c.elapsed.count();
}

TEST(GameLaunch, Rfc3339TextWritesTheOffset) {
  // 2025-03-01T15:04:05Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1740841445));
  const struct {
    std::chrono::system_clock::time_point time;
    int offset;
    const char* text;
  } cases[] = {
      {t, 3 * 3600, "2025-03-01T18:04:05+03:00"},
      {t, 0, "2025-03-01T15:04:05Z"},
      {t + 999ms, 0, "2025-03-01T15:04:05Z"},
      {t, -(5 * 3600 + 30 * 60), "2025-03-01T09:34:05-05:30"},
      {t, 12 * 3600 + 45 * 60, "2025-03-02T03:49:05+12:45"},
      // Across a leap day and the year end.
      {std::chrono::system_clock::time_point(std::chrono::seconds(1709251199)), 0, "2024-02-29T23:59:59Z"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(1735689599)), 3600, "2025-01-01T00:59:59+01:00"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(-1)), 0, "1969-12-31T23:59:59Z"},
      {std::chrono::system_clock::time_point(-1500ms), 0, "1969-12-31T23:59:58Z"},
  };
  // The offset is added before the date is split up, so 15:04:05 with +12:45 becomes 03:49:05 on
  // the next day. Fractions go down to the earlier second: -1500 ms lands on -2 s, written
  // 23:59:58, where cutting towards zero would give 23:59:59.
  for (const auto& c : cases) EXPECT_EQ(rfc3339Text(c.time, c.offset), c.text) << c.text;
}

#ifndef _WIN32
TEST(GameLaunch, LocalOffsetFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied because the setenv() calls below may overwrite the storage getenv() points
  // to. Later on, saved is used just to tell whether TZ was set at all.
  const std::string savedTz = saved ? saved : "";
  const auto winter = std::chrono::system_clock::time_point(std::chrono::seconds(1736935200));  // 2025-01-15
  const auto summer = std::chrono::system_clock::time_point(std::chrono::seconds(1752577200));  // 2025-07-15
  const struct {
    const char* zone;
    int winter;
    int summer;
  } cases[] = {{"UTC0", 0, 0}, {"MSK-3", 10800, 10800}, {"EST5EDT,M3.2.0,M11.1.0", -18000, -14400}, {"IST-5:30", 19800, 19800}};
  // POSIX zone strings count westwards, so "MSK-3" lies three hours east of UTC, which is +10800
  // seconds. "EST5EDT" carries daylight saving rules and therefore gives -18000 in winter but
  // -14400 in summer, which shows that the offset belongs to the given time and not to the present
  // one.
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    // The C library rereads TZ here. Without this call the previous zone could stay in force for
    // functions that do not refresh it themselves.
    tzset();
    EXPECT_EQ(localUtcOffsetSeconds(winter), c.winter) << c.zone;
    EXPECT_EQ(localUtcOffsetSeconds(summer), c.summer) << c.zone;
  }
  // TZ is process-wide, so later tests would inherit the last zone. An unset variable is removed
  // again instead of being set to "", since the two can mean different zones.
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(GameLaunch, LogGameStartAppendsTimestampedLines) {
  clientFolder client;
  result<std::string> first = logGameStart(client.exe(), "Процесс l2.exe запущен");
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value, client.log());
  result<std::string> second = logGameStart(client.exe("System-eu"), text("en", "Процесс l2.exe запущен"));
  ASSERT_FALSE(second.err) << second.err.message();
  // The second start comes from the other system folder and must still reach the same log.
  EXPECT_EQ(second.value, first.value);

  const std::string content = client.readLog();
  // One log line: date, time, Z or a numeric offset, two spaces, the message, then CR LF. Group 2
  // is the message.
  const std::regex line(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})  ([^\r\n]*)\r\n");
  auto it = std::sregex_iterator(content.begin(), content.end(), line);
  std::vector<std::string> messages;
  std::size_t covered = 0;
  for (; it != std::sregex_iterator(); ++it) {
    // The iterator searches, so it would silently skip text between matches. Requiring each match
    // to begin where the last one ended, and the sum to equal the file size, proves that the file
    // holds nothing but well-formed lines.
    EXPECT_EQ(static_cast<std::size_t>(it->position()), covered) << content;
    covered += static_cast<std::size_t>(it->length());
    messages.push_back((*it)[2]);
  }
  EXPECT_EQ(covered, content.size()) << content;
  EXPECT_EQ(messages, (std::vector<std::string>{"Процесс l2.exe запущен", "Started l2.exe"}));
}

TEST(GameLaunch, LogGameStartRefusesWhatItCannotOpenSafely) {
  clientFolder client;
  // Something other than a file holds the log's name: nothing opened, no path.
  client.dir().mkdir("Игра Duskmoore/Kestrova-Duskmoore-launch.log");
  result<std::string> blocked = logGameStart(client.exe(), "x");
  EXPECT_TRUE(blocked.err);
  EXPECT_EQ(blocked.value, "");

  // A client root reached through a link is refused before anything is opened.
  ASSERT_FALSE(platform::removeDir(client.log()));
  if (client.dir().link("link", client.root())) {
    result<std::string> linked = logGameStart(client.dir().at("link/System-ru/L2.exe"), "x");
    EXPECT_TRUE(linked.err);
    EXPECT_EQ(linked.value, "");
    // Checked through the real root: the refusal must not leave even an empty log behind.
    EXPECT_FALSE(client.dir().exists("Игра Duskmoore/Kestrova-Duskmoore-launch.log"));
  }
}

TEST(GameLaunch, ExitMessageAndNotice) {
  const std::string logPath = "C:\\Игры\\Kestrova-Duskmoore-launch.log";
  const result<std::string> logged{logPath, {}};
  // This result carries a path along with its error, so a filled value alone does not mean that
  // the line was written.
  const result<std::string> lost{logPath, newError("disk full")};
  const error failure = localizedError("Windows не вернула дескриптор l2.exe");
  const struct {
    const char* language;
    // Unsigned because codes such as 0xC0000005 do not fit a signed 32-bit number. The message
    // shows eight hex digits, so 255 becomes 0x000000FF.
    std::uint32_t code;
    bool failed;  // the wait yielded `failure` instead of an exit status
    std::chrono::nanoseconds runTime;
    const result<std::string>* log;
    std::string message;
    std::string notice;
  } cases[] = {
      {"ru", 0, false, 3s, &logged, "l2.exe завершился с кодом 0x00000000 через 3s",
       "l2.exe завершился с кодом 0x00000000 через 3s\n\nЖурнал: " + logPath},
      {"en", 0, false, 3s, &logged, "l2.exe exited with code 0x00000000 after 3s",
       "l2.exe exited with code 0x00000000 after 3s\n\nLog: " + logPath},
      // A clean exit after a normal run is not reported; rounding decides the edge.
      {"ru", 0, false, 8s, &logged, "l2.exe завершился с кодом 0x00000000 через 8s", ""},
      {"ru", 0, false, 7'999'500'000ns, &logged, "l2.exe завершился с кодом 0x00000000 через 8s", ""},
      {"ru", 0, false, 7'999'499'999ns, &logged, "l2.exe завершился с кодом 0x00000000 через 7.999s",
       "l2.exe завершился с кодом 0x00000000 через 7.999s\n\nЖурнал: " + logPath},
      {"ru", 255, false, 2min + 5s, &logged, "l2.exe завершился с кодом 0x000000FF через 2m5s",
       "l2.exe завершился с кодом 0x000000FF через 2m5s\n\nЖурнал: " + logPath},
      {"en", 1, false, 1h + 3500ms, &logged, "l2.exe exited with code 0x00000001 after 1h0m3.5s",
       "l2.exe exited with code 0x00000001 after 1h0m3.5s\n\nLog: " + logPath},
      {"ru", 0xC0000005u, false, 850ms, &logged, "l2.exe завершился с кодом 0xC0000005 через 850ms",
       "l2.exe завершился с кодом 0xC0000005 через 850ms\n\nЖурнал: " + logPath},
      // The line did not reach the log: no reference to it.
      {"ru", 3, false, 20s, &lost, "l2.exe завершился с кодом 0x00000003 через 20s",
       "l2.exe завершился с кодом 0x00000003 через 20s"},
      // No exit status: reported even after a long run.
      {"ru", 0, true, 30s, &logged, "Не удалось получить код l2.exe: Windows не вернула дескриптор l2.exe",
       "Не удалось получить код l2.exe: Windows не вернула дескриптор l2.exe\n\nЖурнал: " + logPath},
      {"en", 0, true, 30s, &logged,
       "Could not read the l2.exe exit code: Windows did not return a handle for l2.exe",
       "Could not read the l2.exe exit code: Windows did not return a handle for l2.exe\n\nLog: " + logPath},
  };
  for (const auto& c : cases) {
    // In the failed rows the code stays 0, which would otherwise look like a clean exit. The error
    // has to be considered first.
    const gameExit exit{c.code, c.failed ? failure : error{}};
    const std::string message = exitMessage(c.language, exit, c.runTime);
    EXPECT_EQ(message, c.message);
    // The notice stays empty for code 0 once the rounded run time reaches 8 s: 7'999'500'000 ns
    // rounds to 8000 ms and is quiet, 7'999'499'999 ns gives 7999 ms and is reported. A non-zero
    // code is reported after 2m5s as well. The log path is added when the log result has no error.
    EXPECT_EQ(exitNotice(c.language, exit, c.runTime, message, *c.log), c.notice) << c.message;
  }
}

TEST(GameLaunch, WatchGameLogsTheExitAndReturnsTheNotice) {
  clientFolder client;
  int waits = 0;
  const waitOperation wait = [&] {
    ++waits;
    return gameExit{255, {}};
  };
  const std::string notice = watchGame(wait, std::chrono::steady_clock::now(), "en", client.exe("System-eu"));
  // One wait per watched game: a second call would be waiting for a process that has already
  // ended.
  EXPECT_EQ(waits, 1);
  // The start is the present moment, so the run time is 0s or a few milliseconds. The exact figure
  // is captured, as it cannot be known beforehand.
  const std::regex expected("l2\\.exe exited with code 0x000000FF after (0s|\\d+ms)\n\nLog: (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(notice, m, expected)) << notice;
  EXPECT_EQ(m[2].str(), client.log());
  const std::string content = client.readLog();
  // Compares the log with the duration taken from the notice, so both must come from a single
  // measurement.
  EXPECT_TRUE(content.ends_with("  l2.exe exited with code 0x000000FF after " + m[1].str() + "\r\n")) << content;

  // A clean exit after a long run leaves only the log line.
  const std::string quiet = watchGame([] { return gameExit{0, {}}; }, std::chrono::steady_clock::now() - 9s, "ru",
                                      client.exe());
  EXPECT_EQ(quiet, "");
  // The search text stops after the 9 because the time spent in the call may add a fraction, as in
  // "9.002s".
  EXPECT_NE(client.readLog().find("  l2.exe завершился с кодом 0x00000000 через 9"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
