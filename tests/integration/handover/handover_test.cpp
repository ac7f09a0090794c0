// The Windows hand-over handshake against a real child process.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "text/paths.h"
#include "platform/platform.h"
#include "launcher/child_command.h"
#include "support/tempdir.h"
#include "windows/launcher_windows.h"
#include "platform/windows/wide.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Long enough that only a missed end of the pipe can make a test wait for it;
// ctest's own time-out then reports the fault.
constexpr std::chrono::milliseconds untilTheEnd = std::chrono::hours(1);

// The child executable is looked up beside the running test binary, so both must be built into the
// same folder.
std::string childProgram() {
  auto self = platform::executablePath();
  EXPECT_FALSE(self.err);
  return joinPath(parentDir(self.value), "handover_child.exe");
}

// An empty value passes a null pointer, which deletes the variable instead of setting it to an
// empty string. Children copy this process's environment when created, so a variable must be set
// before the launch.
void setEnvironment(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : wide(value).c_str());
}

// Splits on '\n' and drops the separators: "a\nb\n" gives {"a", "b"}, with no empty entry after
// the final newline, while blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts, which matters when the report is read while it
    // is being written.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Environment variables tell the child how to behave and where to report; the tests then judge the
// hand-over by the lines it leaves in the report file.
class Handover : public ::testing::Test {
 protected:
  test::tempDir cache{"Кэш DuskmooreLauncher"};
  std::string reportPath = joinPath(cache.path(), "report.txt");
  // The space forces quoting, and the trailing backslash would escape the closing quote unless the
  // command line doubles it.
  std::string parentFolder = "C:\\Игры\\Vorhaven Duskmoore\\";

  void SetUp() override {
    setEnvironment(L"KESTROVA_HANDOVER_REPORT", reportPath);
    setEnvironment(L"KESTROVA_HANDOVER_PROBE", "");
  }
  // The variables belong to the whole process, so any left set would reach children started by
  // later tests.
  void TearDown() override {
    setEnvironment(L"KESTROVA_HANDOVER_CHILD", "");
    setEnvironment(L"KESTROVA_HANDOVER_REPORT", "");
    setEnvironment(L"KESTROVA_HANDOVER_PROBE", "");
  }

  childCommand command() const {
    std::string exe = childProgram();
    return {exe, childCommandLine(exe, parentFolder), cache.path()};
  }
  bool start(const char* mode, std::chrono::milliseconds limit) {
    setEnvironment(L"KESTROVA_HANDOVER_CHILD", mode);
    return startLauncher(command(), limit);
  }
  // A report not yet created reads as empty, so callers can poll before the child has written
  // anything.
  std::string reportText() const { return cache.exists("report.txt") ? cache.read("report.txt") : ""; }
  // The child's report once it holds `line` (the child runs on its own after
  // a hand-over); gives up after a generous while.
  std::vector<std::string> reportWith(const std::string& line) const {
    // 600 rounds of 50 ms make about 30 seconds; after that the caller gets whatever was written,
    // for its own checks to fail on.
    for (int i = 0; i < 600; ++i) {
      auto got = lines(reportText());
      for (const auto& l : got) {
        if (l == line) return got;
      }
      std::this_thread::sleep_for(50ms);
    }
    return lines(reportText());
  }
  // Returns 0 when no line starts with "pid="; "pid=1234" gives 1234.
  DWORD childPid() const {
    for (const auto& l : lines(reportText())) {
      if (l.rfind("pid=", 0) == 0) return static_cast<DWORD>(std::stoul(l.substr(4)));
    }
    return 0;
  }
  static bool gone(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    // A zero time-out only polls: the process handle is signalled once the process has ended.
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  static bool has(const std::vector<std::string>& got, const std::string& line) {
    for (const auto& l : got) {
      if (l == line) return true;
    }
    return false;
  }
};

TEST_F(Handover, ConfirmedChildGetsTheGoAheadWithItsCommandLine) {
  ASSERT_TRUE(start("confirm", untilTheEnd));
  auto got = reportWith("result=go");
  EXPECT_TRUE(has(got, "result=go")) << reportText();
  EXPECT_TRUE(has(got, "argc=3"));
  EXPECT_TRUE(has(got, std::string("arg1=") + launcherChildFlag));
  EXPECT_TRUE(has(got, "arg2=" + parentFolder));
  EXPECT_TRUE(has(got, "cwd=" + cache.path())) << reportText();
}

TEST_F(Handover, ChildGetsNoHandleButItsOwn) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE probe = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(probe, nullptr);
  // An inherited handle keeps its numeric value in the child, so the decimal number is enough for
  // the child to look for it.
  setEnvironment(L"KESTROVA_HANDOVER_PROBE", std::to_string(reinterpret_cast<std::uintptr_t>(probe)));
  bool handedOver = start("confirm", untilTheEnd);
  auto got = reportWith("result=go");
  // Closed only after the report has been awaited, and before the assertion, which would leave the
  // function early and leak the event.
  CloseHandle(probe);
  ASSERT_TRUE(handedOver);
  EXPECT_TRUE(has(got, "probe=absent")) << reportText();
}

TEST_F(Handover, RefusalsEndWithTheChildKilled) {
  struct row {
    const char* mode;
    std::chrono::milliseconds limit;
  };
  // A child that ends at once is seen at the end of its output, well before
  // the limit; one that never answers is stopped by the limit.
  const row rows[] = {{"exit", untilTheEnd}, {"wrong", untilTheEnd}, {"hang", 5s}};
  // The old report is deleted in each round, so the pid and result lines can only come from this
  // row's child.
  for (const row& r : rows) {
    (void)platform::removeFile(reportPath);
    EXPECT_FALSE(start(r.mode, r.limit)) << r.mode;
    DWORD pid = childPid();
    // Without this check a missing pid would pass unnoticed: OpenProcess fails for 0, and gone()
    // takes that as ended.
    ASSERT_NE(pid, 0u) << r.mode;
    EXPECT_TRUE(gone(pid)) << r.mode;
    // Killed before the pipes closed: it never woke up to report.
    EXPECT_EQ(reportText().find("result="), std::string::npos) << r.mode << "\n" << reportText();
  }
}

TEST_F(Handover, ChildWithoutParentRefusesSilently) {
  setEnvironment(L"KESTROVA_HANDOVER_CHILD", "confirm");
  std::wstring exe = wide(childProgram());
  // Kept in a mutable string because CreateProcessW may write to the command line buffer.
  std::wstring line = wide(childCommandLine(childProgram(), parentFolder));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three standard handles empty
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  // The child is started directly here, so waiting for its exit makes the report complete without
  // polling.
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(has(lines(reportText()), "result=refused")) << reportText();
}

// Covers two failed launches: an executable that does not exist, then a real one with a missing
// working directory. The empty report shows that no child got as far as writing.
TEST_F(Handover, MissingExecutableIsNoHandOver) {
  setEnvironment(L"KESTROVA_HANDOVER_CHILD", "confirm");
  std::string absent = joinPath(cache.path(), "нет.exe");
  EXPECT_FALSE(startLauncher({absent, childCommandLine(absent, parentFolder), cache.path()}, untilTheEnd));
  EXPECT_FALSE(startLauncher({childProgram(), childCommandLine(childProgram(), parentFolder),
                              joinPath(cache.path(), "нет")},
                             untilTheEnd));
  EXPECT_EQ(reportText(), "");
}

}  // namespace
}  // namespace kestrova
#else
TEST(Handover, RunsOnWindowsOnly) { GTEST_SKIP() << "the hand-over uses Win32 pipes and processes"; }
#endif
