// picker_launcher: the launcher's window for the end-to-end tests of "Select
// folder", whose shell dialog cannot be worked from outside. It runs the real
// window and commands exactly as the launcher does, with one difference: the
// folder dialog is replaced by the list given on the command line.
//
// Usage: picker_launcher START [PICKED...]
//   START    the folder the launcher would search at start ("-" for none:
//            the window opens without a client folder)
//   PICKED   what each press of "Select folder" answers, in order; once the
//            list is used up a press counts as a cancelled dialog
// Copy it beside the case's files under a name beginning with
// "Kestrova-Updater" so that uidriver finds its message boxes. Exit code 0,
// or 1 when the window could not be set up (the error on stdout).
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/folder.h"
#include "windows/commands_windows.h"
#include "platform/windows/wide.h"
#include "windows/window_windows.h"

namespace {

std::vector<std::string> picked;
std::size_t nextPick = 0;

std::optional<std::string> pickFromList(kestrova::launcherWindow&) {
  if (nextPick >= picked.size()) return std::nullopt;
  return picked[nextPick++];
}

}  // namespace

int main() {
  int n = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> list;
  for (int i = 1; args != nullptr && i < n; ++i) list.push_back(kestrova::narrow(args[i]));
  if (args != nullptr) LocalFree(args);
  if (list.empty()) return 2;
  picked.assign(list.begin() + 1, list.end());
  const std::string client = list[0] == "-" ? std::string() : kestrova::findClient(list[0]);
  const kestrova::error err = kestrova::runWindow(client, false, &pickFromList);
  if (!err) return 0;
  const std::string out = err.message() + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  return 1;
}

#else
#include <cstdio>

int main() {
  std::fputs("picker_launcher is a Windows program\n", stderr);
  return 2;
}
#endif
