#include "windows/start_windows.h"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "text/paths.h"
#include "language/messages.h"
#include "platform/windows/wide.h"

namespace kestrova {

namespace {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the shell's record as the elevated start fills it");
constexpr ULONG elevatedMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
static_assert(elevatedMask == 0x540);

constexpr DWORD errorElevationRequired = 740;

class ownedHandle {
 public:
  explicit ownedHandle(HANDLE h = nullptr) : h_(h) {}
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

class attributeList {
 public:
  attributeList() = default;
  attributeList(const attributeList&) = delete;
  attributeList& operator=(const attributeList&) = delete;
  ~attributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  // Room for one attribute: the list of handles the child inherits.
  error init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return lastWindowsError();
    ready_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<unsigned char> buffer_;
  bool ready_ = false;
};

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
gameExit waitElevated(ownedHandle& process) {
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
  if (!calls.shellExecuteEx(&info)) return {{}, lastWindowsError()};
  if (info.hProcess == nullptr) return {{}, localizedError("Windows не вернула дескриптор l2.exe")};
  auto process = std::make_shared<ownedHandle>(info.hProcess);
  return {[process] { return waitElevated(*process); }, {}};
}

}  // namespace

result<waitOperation> startGame(HWND owner, const std::string& executable, const startCalls& calls) {
  const std::wstring file = wide(executable);
  const std::wstring folder = wide(parentDir(executable));
  // The command line is the quoted path alone: the game takes no arguments.
  std::wstring commandLine = L"\"" + file + L"\"";

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  ownedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return {{}, lastWindowsError()};

  // Only the null device is inherited, not whatever else this process has
  // open as inheritable.
  attributeList attributes;
  if (error e = attributes.init()) return {{}, e};
  HANDLE inherited[] = {nul.get()};
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr)) {
    return {{}, lastWindowsError()};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = nul.get();
  startup.StartupInfo.hStdError = nul.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION started{};
  // The application name is given as well, so the path is never searched or
  // split at spaces. DETACHED_PROCESS: no console, should the game be a
  // console program; a windowed game is unaffected.
  if (!calls.createProcess(file.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, folder.c_str(),
                           &startup.StartupInfo, &started)) {
    const DWORD code = GetLastError();
    if (code == errorElevationRequired) return startElevated(owner, file, folder, calls);
    // "%1 is not a valid Win32 application" and its kin name the program.
    return {{}, windowsError(code, executable)};
  }
  CloseHandle(started.hThread);
  auto process = std::make_shared<ownedHandle>(started.hProcess);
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
