// The hand-over to a newer launcher: the parent starts the staged build in
// child mode with two anonymous pipes on its standard streams and waits for
// one confirmation byte; the child confirms and waits for the go-ahead byte.
#include "windows/launcher_windows.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "language/context.h"
#include "launcher/child_command.h"
#include "launcher/handover.h"
#include "launcher/release.h"
#include "update/server.h"
#include "platform/windows/wide.h"

namespace kestrova {
namespace {

constexpr std::chrono::seconds handshakeLimit{15};
constexpr unsigned char handshakeByte = 0x01;

// Owns one kernel handle.
class ownedHandle {
 public:
  ownedHandle() = default;
  explicit ownedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ownedHandle(ownedHandle&& other) noexcept : h_(other.release()) {}
  ownedHandle& operator=(ownedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A text for a W call; none when it holds a zero character, which would
// silently cut it short.
std::optional<std::wstring> toWide(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return wide(text);
}

// Room for exactly one report; the first one wins, and delivering it never
// blocks, so a reader that reports after the parent has given up just ends.
class reportSlot {
 public:
  void put(bool value) {
    {
      std::lock_guard lock(mutex_);
      if (!value_) value_ = value;
    }
    ready_.notify_all();
  }
  std::optional<bool> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<bool> value_;
};

// What the background reader shares with the parent. The read end lives
// here, so it is closed by whichever of the two lets go last; the parent
// never waits for a reader that might still be blocked.
struct readerState {
  ownedHandle confirmRead;
  reportSlot report;
};

void readConfirmation(std::shared_ptr<readerState> state) {
  unsigned char byte = 0;
  DWORD got = 0;
  BOOL ok = ReadFile(state->confirmRead.get(), &byte, 1, &got, nullptr);
  // End of file (the child died or closed its output) counts as a refusal.
  state->report.put(ok && got == 1 && byte == handshakeByte);
}

// Makes `h` inheritable; the explicit handle list below still limits the
// child to exactly the handles named there.
bool makeInheritable(HANDLE h) { return SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0; }

class attributeList {
 public:
  bool init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr) != 0;
  }
  ~attributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Kills a child that did not take over and waits until it is gone.
void killChild(const ownedHandle& process) {
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);
}

bool isPipe(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE; }

}  // namespace

bool startLauncher(const childCommand& command, std::chrono::milliseconds limit) {
  auto executable = toWide(command.executable);
  auto commandLine = toWide(command.commandLine);
  auto workingFolder = toWide(command.workingFolder);
  if (!executable || !commandLine || !workingFolder) return false;

  auto state = std::make_shared<readerState>();
  ownedHandle confirmWrite;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false;
    state->confirmRead.reset(r);
    confirmWrite.reset(w);
  }
  ownedHandle goRead, goWrite;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false;
    goRead.reset(r);
    goWrite.reset(w);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ownedHandle nullDevice(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
  if (!nullDevice || !makeInheritable(goRead.get()) || !makeInheritable(confirmWrite.get())) return false;

  HANDLE childHandles[] = {goRead.get(), confirmWrite.get(), nullDevice.get()};
  attributeList attributes;
  if (!attributes.init(childHandles, std::size(childHandles))) return false;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = goRead.get();
  startup.StartupInfo.hStdOutput = confirmWrite.get();
  startup.StartupInfo.hStdError = nullDevice.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(executable->c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT, nullptr, workingFolder->c_str(),
                                &startup.StartupInfo, &info);
  // The child has its own copies now; ours must go, or the end of the
  // confirmation pipe would never be seen when the child dies.
  goRead.reset();
  confirmWrite.reset();
  nullDevice.reset();
  if (!started) return false;
  ownedHandle process(info.hProcess);
  ownedHandle thread(info.hThread);

  try {
    std::thread(readConfirmation, state).detach();
  } catch (const std::system_error&) {
    killChild(process);
    return false;
  }

  std::optional<bool> report = state->report.waitFor(limit);
  if (report && *report) {
    DWORD written = 0;
    if (WriteFile(goWrite.get(), &handshakeByte, 1, &written, nullptr) && written == 1) {
      // The child runs on as the launcher; its handles are simply released.
      return true;
    }
  }
  killChild(process);
  return false;
}

bool confirmLauncher() {
  // Without a parent there are no pipes on the standard streams.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isPipe(out)) return false;
  DWORD written = 0;
  if (!WriteFile(out, &handshakeByte, 1, &written, nullptr) || written != 1) return false;
  CloseHandle(out);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!isPipe(in)) return false;
  unsigned char byte = 0;
  DWORD got = 0;
  BOOL ok = ReadFile(in, &byte, 1, &got, nullptr);
  CloseHandle(in);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  return ok && got == 1 && byte == handshakeByte;
}

bool launchNewer(const std::string& exeFolder) {
  const std::string cacheFolder = launcherCacheFolder(platform::localAppData());
  if (cacheFolder.empty()) return false;
  auto start = [&](const std::string& executable) {
    childCommand command{executable, childCommandLine(executable, exeFolder), cacheFolder};
    return startLauncher(command, handshakeLimit);
  };
  return tryLauncher(context::background(), downloadsBaseURL(options{}), cacheFolder, start, options{});
}

}  // namespace kestrova
