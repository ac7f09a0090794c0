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
#include "platform/windows/handle.h"
#include "platform/windows/process.h"
#include "platform/windows/wide.h"

namespace kestrova {
namespace {

constexpr std::chrono::seconds handshakeLimit{15};
constexpr unsigned char handshakeByte = 0x01;

using win::scopedHandle;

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
  scopedHandle confirmRead;
  reportSlot report;
};

void readConfirmation(std::shared_ptr<readerState> state) {
  unsigned char byte = 0;
  DWORD got = 0;
  BOOL ok = ReadFile(state->confirmRead.get(), &byte, 1, &got, nullptr);
  // End of file (the child died or closed its output) counts as a refusal.
  state->report.put(ok && got == 1 && byte == handshakeByte);
}

// Makes `h` inheritable; the explicit handle list of the start still limits
// the child to exactly its standard handles.
bool makeInheritable(HANDLE h) { return SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0; }

// Kills a child that did not take over and waits until it is gone.
void killChild(const scopedHandle& process) {
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);
}

bool isPipe(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE; }

}  // namespace

bool startLauncher(const childCommand& command, std::chrono::milliseconds limit) {
  auto executable = wideTerminated(command.executable);
  auto commandLine = wideTerminated(command.commandLine);
  auto workingFolder = wideTerminated(command.workingFolder);
  if (!executable || !commandLine || !workingFolder) return false;

  auto state = std::make_shared<readerState>();
  scopedHandle confirmWrite;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false;
    state->confirmRead.reset(r);
    confirmWrite.reset(w);
  }
  scopedHandle goRead, goWrite;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false;
    goRead.reset(r);
    goWrite.reset(w);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  scopedHandle nullDevice(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
  if (!nullDevice || !makeInheritable(goRead.get()) || !makeInheritable(confirmWrite.get())) return false;

  win::processStart start{*executable, *commandLine, *workingFolder, goRead.get(), confirmWrite.get(),
                          nullDevice.get()};
  result<win::startedProcess> started = win::startProcess(start);
  // The child has its own copies now; ours must go, or the end of the
  // confirmation pipe would never be seen when the child dies.
  goRead.reset();
  confirmWrite.reset();
  nullDevice.reset();
  if (started.err) return false;
  scopedHandle process = std::move(started.value.process);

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
  win::scopedHandle{out}.reset();  // the pipe's end is ours to close
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!isPipe(in)) return false;
  win::scopedHandle input(in);
  unsigned char byte = 0;
  DWORD got = 0;
  BOOL ok = ReadFile(input.get(), &byte, 1, &got, nullptr);
  input.reset();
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
