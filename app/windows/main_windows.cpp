// The process entry: the two launch modes, the single-instance guards, the
// hand-over to a newer launcher and the window.
#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "launcher/child_command.h"
#include "windows/launcher_windows.h"
#include "platform/windows/wide.h"
#include "windows/window_windows.h"

namespace kestrova {

namespace ui {
wideText::wideText(std::string_view text) : valid_(text.find('\0') == std::string_view::npos) {
  if (valid_) value_ = kestrova::wide(text);
}
}  // namespace ui

std::string systemLanguage() {
  // The primary language is the low 10 bits of the language id; 0x19 is
  // Russian whatever the region.
  return (GetUserDefaultUILanguage() & 0x3FF) == 0x19 ? "ru" : "en";
}

void show(const std::string& text, unsigned style) {
  MessageBoxW(nullptr, ui::wide(text).get(), L"Kestrova / Duskmoore", MB_OK | style);
}

namespace {

constexpr unsigned boxError = MB_ICONERROR;       // 16
constexpr unsigned boxInformation = MB_ICONINFORMATION;  // 64

// A held guard: the mutex exists while this handle is open, in this process
// or any other of the logon session.
struct guardHandle {
  HANDLE handle = nullptr;
  guardHandle() = default;
  explicit guardHandle(HANDLE h) : handle(h) {}
  guardHandle(const guardHandle&) = delete;
  guardHandle& operator=(const guardHandle&) = delete;
  guardHandle(guardHandle&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
  guardHandle& operator=(guardHandle&& other) noexcept {
    std::swap(handle, other.handle);
    return *this;
  }
  ~guardHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

// Takes the guard `name` in the session's Local namespace. The mutex is never
// owned or waited on: its existence is the guard.
guardHandle singleInstance(const std::string& name, bool quiet) {
  const std::wstring full = L"Local\\" + kestrova::wide(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
  const DWORD code = GetLastError();
  if (h == nullptr) {
    if (!quiet) {
      show(text(systemLanguage(), "Не удалось открыть апдейтер.\n") + windowsErrorText(code), boxError);
    }
    return {};
  }
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    if (!quiet) show(text(systemLanguage(), "Апдейтер Kestrova уже открыт."), boxInformation);
    return {};
  }
  return guardHandle(h);
}

// The command line as UTF-8 arguments, the program name first.
std::vector<std::string> arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(list[i]));
  LocalFree(list);
  return args;
}

void run() {
  // The window, its loop and every window procedure call stay on this thread,
  // the one the process started with.
  const result<std::string> exe = platform::executablePath();
  if (exe.err || exe.value.empty()) {
    show(text(systemLanguage(), "Не удалось определить расположение апдейтера."), boxError);
    return;
  }
  const std::string exeFolder = parentDir(exe.value);
  const std::vector<std::string> args = arguments();
  const bool child = childFolder(args).has_value();

  // Declared in this order so that the updater guard closes first.
  guardHandle bootstrap;
  std::string candidate;
  if (child) {
    candidate = *childFolder(args);
  } else {
    bootstrap = singleInstance("KestrovaDuskmooreBootstrap", false);
    if (!bootstrap) return;
    if (launchNewer(exeFolder)) return;
    candidate = exeFolder;
  }
  guardHandle updater = singleInstance("KestrovaDuskmooreUpdater", child);
  if (!updater) return;

  const error err = runWindow(findClient(candidate), child);
  if (err && !child) show(text(systemLanguage(), "Не удалось открыть окно апдейтера.\n") + err.message(), boxError);
}

}  // namespace
}  // namespace kestrova

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kestrova::run();
  return 0;
}
