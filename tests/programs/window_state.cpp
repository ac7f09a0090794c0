// window_state: what the end-to-end cases need to know about the launcher
// window beyond its buttons: whether it is minimised and which button has
// the keyboard focus.
//
// Usage: window_state [wait-focus ID SECONDS | wait-iconic yes|no SECONDS]
//   without arguments   prints "iconic yes|no" and "focus <id>" (0: none)
//   wait-focus          waits until button ID has the focus
//   wait-iconic         waits until the window is (or is not) minimised
// Exit code 0, 1 when there is no window or the wait timed out, 2 for usage.
#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

HWND launcher() { return FindWindowW(L"KestrovaDuskmooreUpdaterWindow", nullptr); }

int focusedButton(HWND w) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  const DWORD thread = GetWindowThreadProcessId(w, nullptr);
  if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr || GetParent(info.hwndFocus) != w) return 0;
  return GetDlgCtrlID(info.hwndFocus);
}

template <class F>
bool waitFor(double seconds, F&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd.empty()) {
    HWND w = launcher();
    if (w == nullptr) {
      std::puts("no launcher window");
      return 1;
    }
    std::printf("iconic %s\nfocus %d\n", IsIconic(w) ? "yes" : "no", focusedButton(w));
    return 0;
  }
  if (argc < 4) return 2;
  const double seconds = std::atof(argv[3]);
  if (cmd == "wait-focus") {
    const int id = std::atoi(argv[2]);
    const bool ok = waitFor(seconds, [&] { HWND w = launcher(); return w != nullptr && focusedButton(w) == id; });
    std::printf("%s\n", ok ? "focused" : "not focused");
    return ok ? 0 : 1;
  }
  if (cmd == "wait-iconic") {
    const bool want = std::string(argv[2]) == "yes";
    const bool ok = waitFor(seconds, [&] { HWND w = launcher(); return w != nullptr && (IsIconic(w) != FALSE) == want; });
    std::printf("%s\n", ok ? "as asked" : "not as asked");
    return ok ? 0 : 1;
  }
  return 2;
}

#else
#include <cstdio>

int main() {
  std::fputs("window_state looks at the Windows launcher window; run the Windows build under Wine\n", stderr);
  return 2;
}
#endif
