// Starting the game for real under Windows (or Wine): the stand-in l2.exe
// of tests/programs records how it was started and exits as told.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "platform/windows/wide.h"
#include "support/tempdir.h"
#include "windows/start_windows.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The folder of this test program, where the stand-in game is built.
std::string helperFolder() { return parentDir(platform::executablePath().value); }
std::string helperGame() { return joinPath(helperFolder(), "l2.exe"); }

// A client root whose System-ru holds a copy of the stand-in game.
class gameFolder {
 public:
  // A constructor cannot return a failure or use ASSERT, so the copy's outcome is kept in copied_
  // and a test asks ready() first. Both system folders are created, but the program goes into
  // System-ru alone. The TRUE argument makes CopyFileW fail if the target already exists.
  explicit gameFolder(const std::string& name = "Игра Duskmoore") : name_(name) {
    dir_.mkdir(name_ + "/System-ru");
    dir_.mkdir(name_ + "/System-eu");
    copied_ = CopyFileW(wide(helperGame()).c_str(), wide(exe()).c_str(), TRUE) != 0;
  }
  bool ready() const { return copied_; }
  std::string exe() const { return dir_.at(name_ + "/System-ru/L2.exe"); }
  std::string system() const { return dir_.at(name_ + "/System-ru"); }
  std::string root() const { return dir_.at(name_); }
  // Has to be called before the game starts, because the file tells that run how long to sleep and
  // which code to exit with.
  void behave(const std::string& line) const { dir_.write(name_ + "/System-ru/l2-behaviour.txt", line); }
  std::string started() const { return dir_.read(name_ + "/System-ru/l2-started.txt"); }
  std::string log() const { return dir_.read(name_ + "/Kestrova-Duskmoore-launch.log"); }

 private:
  test::tempDir dir_;
  std::string name_;
  bool copied_ = false;
};


TEST(StartGame, StartsDirectlyFromItsFolderAndYieldsTheExitCode) {
  // Spaces and Cyrillic in the path: the command line must be quoted.
  for (const char* name : {"Игра Duskmoore", "Игра (копия)"}) {
    gameFolder game(name);
    ASSERT_TRUE(game.ready());
    game.behave("sleep=0 exit=255");
    result<waitOperation> started = startGame(nullptr, game.exe());
    ASSERT_FALSE(started.err) << started.err.message();
    // The result's value is itself callable: these parentheses run the wait and yield the game's
    // exit, they don't fetch a stored value.
    const gameExit exit = started.value();
    EXPECT_FALSE(exit.err) << exit.err.message();
    EXPECT_EQ(exit.code, 255u);
    // Its own folder as the working folder, and no arguments at all.
    EXPECT_EQ(game.started(), game.system() + "\n");
  }
}

TEST(StartGame, ExitCodesKeepAllThirtyTwoBits) {
  gameFolder game;
  ASSERT_TRUE(game.ready());
  // 0xC0000005 has its top bit set. The unsigned type makes to_string write 3221225477 rather than
  // a negative number, and the same value must come back without being narrowed or sign-extended.
  for (std::uint32_t code : {0u, 1u, 0xC0000005u}) {
    game.behave("sleep=0 exit=" + std::to_string(code));
    result<waitOperation> started = startGame(nullptr, game.exe());
    ASSERT_FALSE(started.err) << started.err.message();
    EXPECT_EQ(started.value().code, code);
  }
}

TEST(StartGame, OtherStartFailuresComeBackUnchanged) {
  gameFolder game;
  // System-eu exists in this client but holds no L2.exe, so the failure is about a missing file,
  // not a missing folder.
  result<waitOperation> missing = startGame(nullptr, joinPath(game.root(), "System-eu", "L2.exe"));
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(platform::isNotFound(missing.err)) << missing.err.message();

  // The fakes are assigned as plain functions and cannot capture. A static is reachable from the
  // lambda without a capture, and is zeroed below in case the test runs more than once in one
  // process.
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
  EXPECT_EQ(errorPath(denied.err), game.exe());  // made where the start failed
  // Access denied is not a request for elevation, so the shell must not be tried as a second way
  // to start.
  EXPECT_EQ(shellCalls, 0);

  // A file that is no program: the system's text names it, with no "%1"
  // left in it, in the box and in the launch log alike.
  const std::string notAProgram = joinPath(game.system(), "broken.exe");
  {
    // The inner block ends the file's lifetime before the start, so an open write handle cannot
    // change the error being tested. The count 13 is the length of the text without its
    // terminator.
    result<platform::file> f = platform::createTruncate(notAProgram);
    ASSERT_FALSE(f.err);
    ASSERT_FALSE(f.value.write("not a program", 13));
    ASSERT_FALSE(f.value.close());
  }
  result<waitOperation> broken = startGame(nullptr, notAProgram);
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(systemCode(broken.err), ERROR_BAD_EXE_FORMAT) << broken.err.message();
  EXPECT_EQ(errorPath(broken.err), notAProgram);
  EXPECT_EQ(broken.err.message().find('%'), std::string::npos) << broken.err.message();
  EXPECT_NE(broken.err.message().find(notAProgram), std::string::npos) << broken.err.message();
}

// What the fake shell saw of the elevated start.
struct shellRequest {
  // The defaults differ from what the test expects, for example parameters is true, so a fake
  // shell that was never called cannot pass the checks.
  DWORD size = 0;
  ULONG mask = 0;
  HWND owner = nullptr;
  std::wstring verb, file, directory;
  bool parameters = true;
  int show = 0;
  int calls = 0;
};
// The fake calls receive no context argument, so the request seen, the program to run and the
// chosen answer are shared through these globals. A test sets them before calling startGame.
shellRequest seen;
std::wstring gameToRun;
enum class shellAnswer { start, declined, noHandle } answer;

BOOL elevationRequired(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                       LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  // Reports that elevation is required, the one failure here that sends startGame on to the shell.
  SetLastError(740);
  return FALSE;
}

BOOL fakeShell(SHELLEXECUTEINFOW* info) {
  ++seen.calls;
  seen.size = info->cbSize;
  seen.mask = info->fMask;
  seen.owner = info->hwnd;
  // A null pointer must not reach the wstring assignment, so null is recorded as empty. Parameters
  // are recorded as present or absent instead, since the test wants no pointer at all.
  seen.verb = info->lpVerb ? info->lpVerb : L"";
  seen.file = info->lpFile ? info->lpFile : L"";
  seen.directory = info->lpDirectory ? info->lpDirectory : L"";
  seen.parameters = info->lpParameters != nullptr;
  seen.show = info->nShow;
  switch (answer) {
    case shellAnswer::declined:
      SetLastError(ERROR_CANCELLED);
      return FALSE;
    // The shell can report success without giving a process handle, which leaves the caller
    // nothing to wait on.
    case shellAnswer::noHandle:
      info->hProcess = nullptr;
      return TRUE;
    case shellAnswer::start: {
      // Stands in for the elevated start: the same game, started plainly.
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      // The quotes keep a path with spaces in one piece. CreateProcessW may write into its command
      // line, so it gets a mutable buffer rather than a literal or c_str().
      std::wstring line = L"\"" + gameToRun + L"\"";
      if (!CreateProcessW(gameToRun.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          info->lpDirectory, &si, &pi)) {
        return FALSE;
      }
      // The thread handle is of no further use and is closed here. The process handle passes to
      // the caller, who waits on it.
      CloseHandle(pi.hThread);
      info->hProcess = pi.hProcess;
      return TRUE;
    }
  }
  return FALSE;
}

TEST(StartGame, ElevationGoesThroughTheShell) {
  gameFolder game;
  ASSERT_TRUE(game.ready());
  game.behave("sleep=0 exit=7");
  gameToRun = wide(game.exe());
  const startCalls calls{&elevationRequired, &fakeShell};
  // An arbitrary value, not a real window. It is merely carried through and compared, which shows
  // that the owner reaches the shell request.
  const HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));

  seen = {};
  answer = shellAnswer::start;
  result<waitOperation> started = startGame(owner, game.exe(), calls);
  ASSERT_FALSE(started.err) << started.err.message();
  EXPECT_EQ(seen.calls, 1);
  // The size of SHELLEXECUTEINFOW in a 64-bit build; a 32-bit build would have a smaller
  // structure.
  EXPECT_EQ(seen.size, 112u);
  EXPECT_EQ(seen.mask, 0x540u);
  EXPECT_EQ(seen.owner, owner);
  EXPECT_EQ(seen.verb, L"runas");
  EXPECT_EQ(seen.file, wide(game.exe()));
  EXPECT_FALSE(seen.parameters);
  EXPECT_EQ(seen.directory, wide(game.system()));
  EXPECT_EQ(seen.show, SW_SHOWNORMAL);
  const gameExit exit = started.value();
  EXPECT_FALSE(exit.err);
  // The 7 from the behaviour file travels back through the process handle the fake shell returned,
  // so waiting works the same after an elevated start.
  EXPECT_EQ(exit.code, 7u);

  answer = shellAnswer::declined;
  result<waitOperation> declined = startGame(owner, game.exe(), calls);
  // Refusing the elevation prompt must stay recognizable by its system code.
  EXPECT_TRUE(hasSystemCode(declined.err, ERROR_CANCELLED)) << declined.err.message();

  answer = shellAnswer::noHandle;
  result<waitOperation> noHandle = startGame(owner, game.exe(), calls);
  EXPECT_EQ(errorText("ru", noHandle.err), "Windows не вернула дескриптор l2.exe");
  EXPECT_EQ(errorText("en", noHandle.err), "Windows did not return a handle for l2.exe");
}

// A message-only window that collects what the watcher posts.
class inbox {
 public:
  // STATIC is a predefined window class, so nothing needs registering. Posted messages land in the
  // queue of the creating thread, so waitExit and the destructor must run on that same thread.
  inbox() { hwnd_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }
  ~inbox() { DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Waits for the watcher's message; false after `limit`.
  bool waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      MSG msg;
      while (PeekMessageW(&msg, hwnd_, 0, 0, PM_REMOVE)) {
        // A notice with any non-zero parameter fails at once instead of running out the limit.
        // Other messages are removed and dropped, never dispatched.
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
  gameFolder game;
  ASSERT_TRUE(game.ready());
  game.behave("sleep=0 exit=255");
  inbox window;
  ASSERT_NE(window.hwnd(), nullptr);
  std::mutex lock;
  // Old text is put in on purpose: the prefix check below fails if the watcher leaves it or
  // appends to it.
  std::string notice = "left from an earlier launch";

  result<waitOperation> started = startGame(nullptr, game.exe());
  ASSERT_FALSE(started.err) << started.err.message();
  // The wait operation is handed over uncalled, so the watcher does the waiting. It also gets
  // pointers to the mutex and the notice, which therefore have to outlive its use of them.
  ASSERT_FALSE(startGameWatcher(started.value, std::chrono::steady_clock::now(), "ru", game.exe(),
                                {&lock, &notice, window.hwnd()}));
  ASSERT_TRUE(window.waitExit(60s));
  std::string seenNotice;
  {
    // The notice is shared with the watcher, so it is copied under the mutex and the checks work
    // on the copy.
    std::lock_guard<std::mutex> hold(lock);
    seenNotice = notice;
  }
  const std::string logPath = joinPath(game.root(), "Kestrova-Duskmoore-launch.log");
  // Exit code 255 is shown as eight hex digits, 0x000000FF. The prefix stops before the elapsed
  // time, which differs from run to run.
  EXPECT_TRUE(seenNotice.starts_with("l2.exe завершился с кодом 0x000000FF через ")) << seenNotice;
  EXPECT_TRUE(seenNotice.ends_with("\n\nЖурнал: " + logPath)) << seenNotice;
  EXPECT_NE(game.log().find("  l2.exe завершился с кодом 0x000000FF через "), std::string::npos);
}

}  // namespace
}  // namespace kestrova

#endif
