// A stand-in for a newer launcher started in child mode. What it does is
// chosen by KESTROVA_HANDOVER_CHILD:
//   confirm  confirm the hand-over and report whether the go-ahead came
//   exit     end at once without a word
//   wrong    answer 0x02 instead of the confirmation, then wait for input
//   hang     say nothing and wait for input
// It appends what it saw to the file named by KESTROVA_HANDOVER_REPORT: its
// process id, its arguments, its working folder, whether the handle named by
// KESTROVA_HANDOVER_PROBE reached it, and the outcome.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/platform.h"
#include "windows/launcher_windows.h"
#include "platform/windows/wide.h"

namespace {

std::string environment(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  if (n == 0 || n >= 4096) return {};
  return kestrova::narrow(std::wstring_view(buffer, n));
}

void report(const std::string& line) {
  std::string path = environment(L"KESTROVA_HANDOVER_REPORT");
  if (path.empty()) return;
  auto f = kestrova::platform::openAppend(path);
  if (f.err) return;
  std::string text = line + "\n";
  (void)f.value.write(text.data(), text.size());
  (void)f.value.sync();
  (void)f.value.close();
}

void waitForInput() {
  unsigned char byte = 0;
  DWORD got = 0;
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
}

}  // namespace

int main() {
  report("pid=" + std::to_string(GetCurrentProcessId()));
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  report("argc=" + std::to_string(argc));
  for (int i = 1; argv && i < argc; ++i) report("arg" + std::to_string(i) + "=" + kestrova::narrow(argv[i]));
  if (argv) LocalFree(argv);
  wchar_t cwd[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  report("cwd=" + kestrova::narrow(std::wstring_view(cwd, n)));
  std::string probe = environment(L"KESTROVA_HANDOVER_PROBE");
  if (!probe.empty()) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(probe)));
    DWORD flags = 0;
    // The probe is an event: if the value names one here, it was inherited.
    bool inherited = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) != WAIT_FAILED;
    report(std::string("probe=") + (inherited ? "inherited" : "absent"));
  }

  std::string mode = environment(L"KESTROVA_HANDOVER_CHILD");
  if (mode == "exit") return 0;
  if (mode == "wrong") {
    unsigned char byte = 0x02;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &written, nullptr);
    waitForInput();
    report("result=woke");
    return 0;
  }
  if (mode == "hang") {
    waitForInput();
    report("result=woke");
    return 0;
  }
  report(std::string("result=") + (kestrova::confirmLauncher() ? "go" : "refused"));
  return 0;
}
#else
int main() { return 0; }
#endif
