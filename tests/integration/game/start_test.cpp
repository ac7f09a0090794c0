// Starting the game for real under Windows (or Wine): the stand-in l2.exe
// of tests/programs records how it was started and exits as told.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform.h"
#include "language/messages.h"
#include "windows/platform_wide.h"
#include "windows/start_windows.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string str(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path helperFolder() {
  result<std::string> self = platform::executablePath();
  return u8(self.value).parent_path();
}

// A client root whose System-ru holds a copy of the stand-in game.
class gameFolder {
 public:
  explicit gameFolder(const std::string& name = "Игра Duskmoore") {
    static int serial = 0;
    base_ = fs::temp_directory_path() /
            u8("kestrova-start-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(++serial));
    root_ = base_ / u8(name);
    fs::create_directories(root_ / "System-ru");
    fs::create_directories(root_ / "System-eu");
    fs::copy_file(helperFolder() / "l2.exe", root_ / "System-ru" / "L2.exe");
  }
  ~gameFolder() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string exe() const { return str(root_ / "System-ru" / "L2.exe"); }
  fs::path system() const { return root_ / "System-ru"; }
  fs::path root() const { return root_; }
  void behave(const std::string& line) const { put(system() / "l2-behaviour.txt", line); }
  std::string started() const { return slurp(system() / "l2-started.txt"); }

 private:
  fs::path base_;
  fs::path root_;
};

bool helperPresent() { return fs::exists(helperFolder() / "l2.exe"); }

TEST(StartGame, StartsDirectlyFromItsFolderAndYieldsTheExitCode) {
  ASSERT_TRUE(helperPresent());
  // Spaces and Cyrillic in the path: the command line must be quoted.
  for (const char* name : {"Игра Duskmoore", "Lineage II (копия)"}) {
    gameFolder game(name);
    game.behave("sleep=0 exit=255");
    result<waitOperation> started = startGame(nullptr, game.exe());
    ASSERT_FALSE(started.err) << started.err.message();
    const gameExit exit = started.value();
    EXPECT_FALSE(exit.err) << exit.err.message();
    EXPECT_EQ(exit.code, 255u);
    const std::string record = game.started();
    EXPECT_NE(record.find(str(game.system())), std::string::npos) << record;
  }
}

TEST(StartGame, ExitCodesKeepAllThirtyTwoBits) {
  ASSERT_TRUE(helperPresent());
  gameFolder game;
  for (std::uint32_t code : {0u, 1u, 0xC0000005u}) {
    game.behave("sleep=0 exit=" + std::to_string(code));
    result<waitOperation> started = startGame(nullptr, game.exe());
    ASSERT_FALSE(started.err) << started.err.message();
    EXPECT_EQ(started.value().code, code);
  }
}

TEST(StartGame, OtherStartFailuresComeBackUnchanged) {
  gameFolder game;
  result<waitOperation> missing = startGame(nullptr, str(game.root() / "System-eu" / "L2.exe"));
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(platform::isNotFound(missing.err)) << missing.err.message();

  static std::atomic<int> shellCalls;
  shellCalls = 0;
  startCalls calls;
  calls.createProcess = [](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                           LPSTARTUPINFOW, LPPROCESS_INFORMATION) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  calls.shellExecuteEx = [](SHELLEXECUTEINFOW*) -> BOOL {
    ++shellCalls;
    return FALSE;
  };
  result<waitOperation> denied = startGame(nullptr, game.exe(), calls);
  EXPECT_EQ(systemCode(denied.err), 5);
  EXPECT_EQ(shellCalls, 0);
}

// What the fake shell saw of the elevated start.
struct shellRequest {
  DWORD size = 0;
  ULONG mask = 0;
  HWND owner = nullptr;
  std::wstring verb, file, directory;
  bool parameters = true;
  int show = 0;
  int calls = 0;
};
shellRequest seen;
std::wstring gameToRun;
enum class shellAnswer { start, declined, noHandle } answer;

BOOL elevationRequired(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                       LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  SetLastError(740);
  return FALSE;
}

BOOL fakeShell(SHELLEXECUTEINFOW* info) {
  ++seen.calls;
  seen.size = info->cbSize;
  seen.mask = info->fMask;
  seen.owner = info->hwnd;
  seen.verb = info->lpVerb ? info->lpVerb : L"";
  seen.file = info->lpFile ? info->lpFile : L"";
  seen.directory = info->lpDirectory ? info->lpDirectory : L"";
  seen.parameters = info->lpParameters != nullptr;
  seen.show = info->nShow;
  switch (answer) {
    case shellAnswer::declined:
      SetLastError(ERROR_CANCELLED);
      return FALSE;
    case shellAnswer::noHandle:
      info->hProcess = nullptr;
      return TRUE;
    case shellAnswer::start: {
      // Stands in for the elevated start: the same game, started plainly.
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      std::wstring line = L"\"" + gameToRun + L"\"";
      if (!CreateProcessW(gameToRun.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          info->lpDirectory, &si, &pi)) {
        return FALSE;
      }
      CloseHandle(pi.hThread);
      info->hProcess = pi.hProcess;
      return TRUE;
    }
  }
  return FALSE;
}

TEST(StartGame, ElevationGoesThroughTheShell) {
  ASSERT_TRUE(helperPresent());
  gameFolder game;
  game.behave("sleep=0 exit=7");
  gameToRun = wide(game.exe());
  const startCalls calls{&elevationRequired, &fakeShell};
  const HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));

  seen = {};
  answer = shellAnswer::start;
  result<waitOperation> started = startGame(owner, game.exe(), calls);
  ASSERT_FALSE(started.err) << started.err.message();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.size, 112u);
  EXPECT_EQ(seen.mask, 0x540u);
  EXPECT_EQ(seen.owner, owner);
  EXPECT_EQ(seen.verb, L"runas");
  EXPECT_EQ(seen.file, wide(game.exe()));
  EXPECT_FALSE(seen.parameters);
  EXPECT_EQ(seen.directory, wide(str(game.system())));
  EXPECT_EQ(seen.show, SW_SHOWNORMAL);
  const gameExit exit = started.value();
  EXPECT_FALSE(exit.err);
  EXPECT_EQ(exit.code, 7u);

  answer = shellAnswer::declined;
  result<waitOperation> declined = startGame(owner, game.exe(), calls);
  EXPECT_TRUE(hasSystemCode(declined.err, ERROR_CANCELLED)) << declined.err.message();

  answer = shellAnswer::noHandle;
  result<waitOperation> noHandle = startGame(owner, game.exe(), calls);
  EXPECT_EQ(errorText("ru", noHandle.err), "Windows не вернула дескриптор l2.exe");
  EXPECT_EQ(errorText("en", noHandle.err), "Windows did not return a handle for l2.exe");
}

// A message-only window that collects what the watcher posts.
class inbox {
 public:
  inbox() { hwnd_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }
  ~inbox() { DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Waits for the watcher's message; false after `limit`.
  bool waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      while (PeekMessageW(&msg, hwnd_, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_APP + 3) return msg.wParam == 0 && msg.lParam == 0;
      }
      Sleep(10);
    }
    return false;
  }

 private:
  HWND hwnd_ = nullptr;
};

TEST(GameWatcher, LeavesTheNoticeAndTellsTheWindow) {
  ASSERT_TRUE(helperPresent());
  gameFolder game;
  game.behave("sleep=0 exit=255");
  inbox window;
  ASSERT_NE(window.hwnd(), nullptr);
  std::mutex lock;
  std::string notice = "left from an earlier launch";

  result<waitOperation> started = startGame(nullptr, game.exe());
  ASSERT_FALSE(started.err) << started.err.message();
  ASSERT_FALSE(startGameWatcher(started.value, std::chrono::steady_clock::now(), "ru", game.exe(),
                                {&lock, &notice, window.hwnd()}));
  ASSERT_TRUE(window.waitExit(60s));
  std::string seenNotice;
  {
    std::lock_guard<std::mutex> hold(lock);
    seenNotice = notice;
  }
  const std::string logPath = str(game.root() / "Kestrova-Duskmoore-launch.log");
  EXPECT_TRUE(seenNotice.starts_with("l2.exe завершился с кодом 0x000000FF через ")) << seenNotice;
  EXPECT_TRUE(seenNotice.ends_with("\n\nЖурнал: " + logPath)) << seenNotice;
  EXPECT_NE(slurp(u8(logPath)).find("  l2.exe завершился с кодом 0x000000FF через "), std::string::npos);
}

}  // namespace
}  // namespace kestrova

#endif
