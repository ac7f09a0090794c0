#include "windows/start_windows.h"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "text/paths.h"
#include "language/messages.h"
#include "launcher/child_command.h"
#include "platform/windows/handle.h"
#include "platform/windows/process.h"
#include "platform/windows/wide.h"

namespace kestrova {

namespace {

constexpr ULONG elevatedMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
// ERROR_ELEVATION_REQUIRED, which mingw-w64's winerror.h does not define.
constexpr DWORD errorElevationRequired = 740;

// Waiting for a process this launcher started itself.
gameExit waitDirect(HANDLE process) {
  error waitErr;
  const DWORD waited = WaitForSingleObject(process, INFINITE);
  if (waited == WAIT_FAILED) waitErr = lastWindowsError();
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code)) {
    // After a failed wait the code is only an exit status once the process
    // is no longer running.
    if (!waitErr || code != STILL_ACTIVE) return {static_cast<std::uint32_t>(code), {}};
    return {0, waitErr};
  }
  if (waitErr) return {0, waitErr};
  return {0, lastWindowsError()};
}

// Waiting for the process the shell started elevated.
gameExit waitElevated(win::scopedHandle& process) {
  gameExit out;
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    out.err = lastWindowsError();
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) {
      out.code = static_cast<std::uint32_t>(code);
    } else {
      out.err = lastWindowsError();
    }
  }
  process.reset();
  return out;
}

result<waitOperation> startElevated(HWND owner, const std::wstring& file, const std::wstring& folder,
                                    const startCalls& calls) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = elevatedMask;
  info.hwnd = owner;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!calls.shellExecuteEx(&info)) {
    const DWORD code = GetLastError();
    return {{}, withFilePath(windowsError(code), narrow(file))};
  }
  if (info.hProcess == nullptr) return {{}, localizedError("Windows не вернула дескриптор l2.exe")};
  auto process = std::make_shared<win::scopedHandle>(info.hProcess);
  return {[process] { return waitElevated(*process); }, {}};
}

}  // namespace

result<waitOperation> startGame(HWND owner, const std::string& executable, const startCalls& calls) {
  const std::wstring file = wide(executable);
  const std::wstring folder = wide(parentDir(executable));

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  win::scopedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return {{}, lastWindowsError()};

  // The command line is the quoted path alone: the game takes no arguments.
  // Only the null device is inherited, not whatever else this process has
  // open as inheritable. DETACHED_PROCESS: no console, should the game be a
  // console program; a windowed game is unaffected.
  win::processStart start{file, wide(quoteArgument(executable)), folder, nul.get(), nul.get(), nul.get(),
                          DETACHED_PROCESS, calls.createProcess};
  result<win::startedProcess> started = win::startProcess(start);
  if (started.err) {
    const auto code = static_cast<DWORD>(systemCode(started.err));
    if (code == errorElevationRequired) return startElevated(owner, file, folder, calls);
    // "%1 is not a valid Win32 application" and its kin name the program.
    return {{}, withFilePath(windowsError(code, executable), executable)};
  }
  auto process = std::make_shared<win::scopedHandle>(std::move(started.value.process));
  return {[process] { return waitDirect(process->get()); }, {}};
}

error startGameWatcher(waitOperation wait, std::chrono::steady_clock::time_point launched, std::string language,
                       std::string executable, noticeSlot slot) {
  try {
    std::thread([wait = std::move(wait), launched, language = std::move(language),
                 executable = std::move(executable), slot] {
      std::string notice = watchGame(wait, launched, language, executable);
      {
        std::lock_guard<std::mutex> hold(*slot.lock);
        *slot.notice = std::move(notice);
      }
      PostMessageW(slot.window, gameExitedMessage, 0, 0);
    }).detach();
  } catch (const std::system_error& e) {
    return newError(e.what());
  }
  return {};
}

}  // namespace kestrova
