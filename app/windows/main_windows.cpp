// The process entry: the two launch modes, the single-instance guards, the
// hand-over to a newer launcher and the window.
#include <windows.h>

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
wideText::wideText(std::string_view text) : value_(wideTerminated(text)) {}
}  // namespace ui

std::string systemLanguage() {
  // The language of any region.
  return std::string(languageOfSystemId(platform::userDefaultUILanguage()));
}

void show(const std::string& text, unsigned style) {
  MessageBoxW(nullptr, ui::wide(text).get(), L"Kestrova / Duskmoore", MB_OK | style);
}

namespace {

constexpr unsigned boxError = MB_ICONERROR;       // 16
constexpr unsigned boxInformation = MB_ICONINFORMATION;  // 64

// A held guard: the mutex exists while it is held, in this process or any
// other of the logon session.
using guard = std::unique_ptr<platform::lockHandle>;

// Takes the guard `name` in the session's Local namespace. The mutex is never
// owned or waited on: its existence is the guard.
guard singleInstance(const std::string& name, bool quiet) {
  result<guard> lock = platform::createNamedLock("Local\\" + name);
  if (!lock.err) return std::move(lock.value);
  if (quiet) return nullptr;
  if (platform::isAlreadyExists(lock.err)) {
    show(text(systemLanguage(), "Апдейтер Kestrova уже открыт."), boxInformation);
  } else {
    show(failureText(systemLanguage(), "Не удалось открыть апдейтер.\n", lock.err), boxError);
  }
  return nullptr;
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
  const std::vector<std::string> args = platform::programArguments(0, nullptr);
  const bool child = childFolder(args).has_value();

  // Declared in this order so that the updater guard closes first.
  guard bootstrap;
  std::string candidate;
  if (child) {
    candidate = *childFolder(args);
  } else {
    bootstrap = singleInstance("KestrovaDuskmooreBootstrap", false);
    if (!bootstrap) return;
    if (launchNewer(exeFolder)) return;
    candidate = exeFolder;
  }
  guard updater = singleInstance("KestrovaDuskmooreUpdater", child);
  if (!updater) return;

  const error err = runWindow(findClient(candidate), child);
  if (err && !child) show(failureText(systemLanguage(), "Не удалось открыть окно апдейтера.\n", err), boxError);
}

}  // namespace
}  // namespace kestrova

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kestrova::run();
  return 0;
}
