// uidriver: works the launcher's window from outside, for the end-to-end
// tests. Windows only (run it under Wine beside the launcher); the native
// build only says so.
//
// Usage: uidriver <command> [arguments]
//   wait-window [seconds]          wait for the launcher window (class
//                                  KestrovaDuskmooreUpdaterWindow); prints
//                                  "window pid <pid>"
//   wait-gone [seconds]            wait until no launcher window is left
//   buttons                        one line per button, in creation order:
//                                  "button <id> <enabled|disabled> <label>"
//   wait-button <id> <enabled|disabled> [seconds]
//                                  wait until the button is in that state
//   wait-label <id> <label> [seconds]
//                                  wait until the button reads <label>
//   click <id>                     press the button (BM_CLICK, posted; a
//                                  disabled button ignores it)
//   command <id> [code]            post WM_COMMAND with the id and the
//                                  notification code (default 0) to the window
//   msgbox [seconds] [keep]        wait for a message box (#32770) of a
//                                  Kestrova-Updater process; print
//                                  "caption <caption>" and "text <text>"
//                                  (line breaks as \n), "icon <x> <y> <w> <h>"
//                                  (its icon on the screen, when it has one),
//                                  "box <x> <y> <w> <h>" (the box on the screen)
//                                  and close it with OK, unless "keep" is given
//   no-msgbox [seconds]            succeed when no such box appears in time
//   close                          post WM_CLOSE to the window
//   hold-name <name> <seconds>     hold an event object of that name (which
//                                  a mutex of the name then cannot be), print
//                                  "holding" and wait
//   geometry                       "client <w> <h>", "window <x> <y> <w> <h>"
//                                  (outer rectangle), "origin <x> <y>" (the
//                                  client area's top-left on the screen),
//                                  "dpi <dpi>" and
//                                  "workarea <left> <top> <right> <bottom>"
//   panel-text <x> <y> <w> <h> <size> <weight> <text>
//                                  succeed when the design rectangle of the
//                                  window shows exactly <text>, drawn as the
//                                  panel draws its values (light text of that
//                                  design size and weight on the panel fill):
//                                  the text is drawn here with the launcher's
//                                  own drawing function and compared with the
//                                  screen; prints "differing <n> of <pixels>"
//   resources <exe>                the resources of a launcher build:
//                                  "version <file version> <product version>",
//                                  "description <FileDescription>",
//                                  "icons <size>..." (icon group 1),
//                                  "manifest <text, white space collapsed>",
//                                  "picture <baseline|progressive|other> <w>x<h>
//                                  <components>" (RCDATA 101)
// Output is UTF-8, one item per line. Exit code 0 on success, 1 when the
// thing waited for did not come in time (or is missing), 2 for bad usage.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/window_model.h"
#include "platform/windows/handle.h"
#include "support/canvas.h"
#include "windows/window_windows.h"

namespace {

constexpr const wchar_t* launcherClass = L"KestrovaDuskmooreUpdaterWindow";

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Writes one line of UTF-8 bytes itself: the C runtime's wide printing drops
// non-ASCII. The parts are appended one by one.
template <class... P>
void say(const P&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  out.push_back('\n');
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

std::wstring windowText(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

std::wstring className(HWND w) {
  wchar_t name[256] = {};
  GetClassNameW(w, name, 256);
  return name;
}

std::string escaped(const std::wstring& text) {
  std::string out;
  for (char c : utf8(text)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Polls `found` every 50 ms for at most `seconds`.
template <class F>
bool waitFor(double seconds, F found) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HWND launcherWindow() { return FindWindowW(launcherClass, nullptr); }

std::vector<HWND> buttonsOf(HWND window) {
  std::vector<HWND> list;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(out)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

bool isLauncherProcess(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t path[MAX_PATH * 4] = {};
  DWORD size = MAX_PATH * 4;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!ok) return false;
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != 0; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  return _wcsnicmp(name, L"Kestrova-Updater", 16) == 0;
}

HWND findMessageBox() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        if (className(w) != L"#32770" || !IsWindowVisible(w)) return TRUE;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (!isLauncherProcess(pid)) return TRUE;
        *reinterpret_cast<HWND*>(out) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

double secondsArg(const std::vector<std::string>& args, std::size_t i, double fallback) {
  return i < args.size() ? std::atof(args[i].c_str()) : fallback;
}

// ---- resources of a launcher build ----

struct resourceBytes {
  const unsigned char* data = nullptr;
  DWORD size = 0;
};

resourceBytes findResource(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return {};
  return {static_cast<const unsigned char*>(LockResource(loaded)), SizeofResource(module, found)};
}

std::string versionText(DWORD high, DWORD low) {
  std::string out = std::to_string(HIWORD(high));
  for (const unsigned part : {LOWORD(high), HIWORD(low), LOWORD(low)}) {
    out += '.';
    out += std::to_string(part);
  }
  return out;
}

// The value of a string of the version block, found by its UTF-16 key.
std::string versionString(const resourceBytes& block, const std::wstring& key) {
  const auto* begin = reinterpret_cast<const wchar_t*>(block.data);
  const std::size_t count = block.size / sizeof(wchar_t);
  for (std::size_t i = 0; i + key.size() < count; ++i) {
    if (std::wmemcmp(begin + i, key.c_str(), key.size() + 1) != 0) continue;
    std::size_t at = i + key.size() + 1;
    // The value starts at the next 32-bit boundary after the key.
    while (at < count && begin[at] == 0) ++at;
    std::wstring value;
    while (at < count && begin[at] != 0) value += begin[at++];
    return utf8(value);
  }
  return {};
}

int resources(const std::string& path) {
  const std::wstring widePath = [&] {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
    return out;
  }();
  HMODULE module = LoadLibraryExW(widePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    say("cannot load ", path);
    return 1;
  }
  const resourceBytes version = findResource(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  for (DWORD i = 0; version.data != nullptr && i + sizeof(VS_FIXEDFILEINFO) <= version.size; i += 4) {
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(version.data + i);
    if (fixed->dwSignature != 0xFEEF04BD) continue;
    say("version ", versionText(fixed->dwFileVersionMS, fixed->dwFileVersionLS), " ",
        versionText(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    break;
  }
  if (version.data != nullptr) say("description ", versionString(version, L"FileDescription"));

  const resourceBytes group = findResource(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  if (group.data != nullptr && group.size >= 6) {
    std::string sizes = "icons";
    const unsigned count = group.data[4] | (group.data[5] << 8);
    for (unsigned k = 0; k < count && 6 + 14 * (k + 1) <= group.size; ++k) {
      const unsigned width = group.data[6 + 14 * k];
      sizes += ' ';
      sizes += std::to_string(width == 0 ? 256 : width);
    }
    say(sizes);
  }

  const resourceBytes manifest = findResource(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  if (manifest.data != nullptr) {
    std::string text;
    bool space = false;
    for (DWORD k = 0; k < manifest.size; ++k) {
      const char c = static_cast<char>(manifest.data[k]);
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        space = true;
        continue;
      }
      if (space && !text.empty()) text += ' ';
      space = false;
      text += c;
    }
    say("manifest ", text);
  }

  const resourceBytes jpeg = findResource(module, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(10));  // RT_RCDATA
  // The first start-of-frame marker tells the JPEG's kind and size.
  for (DWORD k = 2; jpeg.data != nullptr && k + 9 < jpeg.size;) {
    if (jpeg.data[k] != 0xFF) break;
    const unsigned marker = jpeg.data[k + 1];
    const unsigned length = (jpeg.data[k + 2] << 8) | jpeg.data[k + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const unsigned height = (jpeg.data[k + 5] << 8) | jpeg.data[k + 6];
      const unsigned width = (jpeg.data[k + 7] << 8) | jpeg.data[k + 8];
      const char* kind = marker == 0xC0 ? "baseline" : marker == 0xC2 ? "progressive" : "other";
      say("picture ", kind, " ", std::to_string(width), "x", std::to_string(height), " ",
          std::to_string(jpeg.data[k + 9]));
      break;
    }
    k += 2 + length;
  }
  FreeLibrary(module);
  return 0;
}

int usage() {
  say("usage: uidriver wait-window|wait-gone|buttons|wait-button|wait-label|click|command|msgbox|no-msgbox|close|",
      "geometry|panel-text|resources ...");
  return 2;
}

// ---- texts on the screen ----

int panelText(HWND w, const std::vector<std::string>& args) {
  if (args.size() < 8) return usage();
  int v[6];
  for (int i = 0; i < 6; ++i) v[i] = std::atoi(args[static_cast<std::size_t>(i) + 1].c_str());
  RECT area{};
  GetClientRect(w, &area);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  const kestrova::ui::pixelRect box = kestrova::ui::designRect(area.right, area.bottom, v[0], v[1], v[2], v[3]);
  const int bw = box.width();
  const int bh = box.height();
  if (bw <= 0 || bh <= 0) return usage();
  kestrova::test::canvas shown(bw, bh);
  kestrova::test::canvas drawn(bw, bh);
  HDC screen = GetDC(nullptr);
  const bool ok = shown.ready() && drawn.ready() &&
                  BitBlt(shown.dc(), 0, 0, bw, bh, screen, origin.x + box.left, origin.y + box.top, SRCCOPY) != FALSE;
  ReleaseDC(nullptr, screen);
  if (!ok) {
    say("cannot read the screen");
    return 1;
  }
  const RECT all{0, 0, bw, bh};
  kestrova::paintRect(drawn.dc(), all, 0x15171D);  // the panel fill
  kestrova::paintLabel(drawn.dc(), all, area, v[4], v[5], 0xF4EADB, L"Segoe UI", args[7], 0);
  const std::uint32_t* seen = shown.pixels();
  const std::uint32_t* wanted = drawn.pixels();
  long differing = 0;
  const long count = static_cast<long>(bw) * bh;
  for (long i = 0; i < count; ++i) {
    const std::uint32_t a = seen[i];
    const std::uint32_t b = wanted[i];
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (d > 40 || d < -40) {
        ++differing;
        break;
      }
    }
  }
  say("differing ", std::to_string(differing), " of ", std::to_string(count));
  // A few pixels of slack for the edges of anti-aliased glyphs.
  return differing * 200 <= count ? 0 : 1;
}

HWND requireWindow() {
  HWND w = launcherWindow();
  if (w == nullptr) say("no launcher window");
  return w;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];

  if (cmd == "wait-window") {
    if (!waitFor(secondsArg(args, 1, 20), [] { return launcherWindow() != nullptr && IsWindowVisible(launcherWindow()); })) {
      say("no launcher window");
      return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(launcherWindow(), &pid);
    say("window pid ", std::to_string(pid));
    return 0;
  }
  if (cmd == "wait-gone") {
    if (!waitFor(secondsArg(args, 1, 20), [] { return launcherWindow() == nullptr; })) {
      say("launcher window still open");
      return 1;
    }
    say("gone");
    return 0;
  }
  if (cmd == "buttons") {
    HWND w = requireWindow();
    if (w == nullptr) return 1;
    for (HWND b : buttonsOf(w)) {
      say("button ", std::to_string(GetDlgCtrlID(b)), IsWindowEnabled(b) ? " enabled " : " disabled ",
          utf8(windowText(b)));
    }
    return 0;
  }
  if (cmd == "wait-button" || cmd == "wait-label") {
    if (args.size() < 3) return usage();
    const int id = std::atoi(args[1].c_str());
    const std::string want = args[2];
    if (cmd == "wait-button" && want != "enabled" && want != "disabled") return usage();
    const bool ok = waitFor(secondsArg(args, 3, 20), [&] {
      HWND w = launcherWindow();
      HWND b = w != nullptr ? GetDlgItem(w, id) : nullptr;
      if (b == nullptr) return false;
      if (cmd == "wait-label") return utf8(windowText(b)) == want;
      return (IsWindowEnabled(b) != FALSE) == (want == "enabled");
    });
    if (!ok) {
      say("button ", args[1], " is not ", want);
      return 1;
    }
    say("button ", args[1], " ", want);
    return 0;
  }
  if (cmd == "click" || cmd == "command") {
    if (args.size() < 2) return usage();
    HWND w = requireWindow();
    if (w == nullptr) return 1;
    const int id = std::atoi(args[1].c_str());
    HWND b = GetDlgItem(w, id);
    if (cmd == "click") {
      if (b == nullptr) {
        say("no button ", args[1]);
        return 1;
      }
      // Posted, so that a message box the click opens does not block us.
      PostMessageW(b, BM_CLICK, 0, 0);
    } else {
      const int code = args.size() > 2 ? std::atoi(args[2].c_str()) : 0;
      PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(b));
    }
    say("sent ", cmd, " ", args[1]);
    return 0;
  }
  if (cmd == "msgbox") {
    HWND box = nullptr;
    if (!waitFor(secondsArg(args, 1, 10), [&] { return (box = findMessageBox()) != nullptr; })) {
      say("no message box");
      return 1;
    }
    say("caption ", escaped(windowText(box)));
    HWND label = GetDlgItem(box, 0xFFFF);
    say("text ", escaped(label != nullptr ? windowText(label) : std::wstring()));
    // Where the box's icon is, so that a screenshot can tell which one it is.
    HWND icon = nullptr;
    for (HWND child : buttonsOf(box)) {
      if (className(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        icon = child;
        break;
      }
    }
    if (icon != nullptr) {
      RECT r{};
      GetWindowRect(icon, &r);
      say("icon ", std::to_string(r.left), " ", std::to_string(r.top), " ", std::to_string(r.right - r.left), " ",
          std::to_string(r.bottom - r.top));
    }
    RECT outer{};
    GetWindowRect(box, &outer);
    say("box ", std::to_string(outer.left), " ", std::to_string(outer.top), " ", std::to_string(outer.right - outer.left),
        " ", std::to_string(outer.bottom - outer.top));
    if (!(args.size() > 2 && args[2] == "keep")) {
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      waitFor(5, [&] { return !IsWindow(box); });
    }
    return 0;
  }
  if (cmd == "no-msgbox") {
    HWND box = nullptr;
    if (waitFor(secondsArg(args, 1, 2), [&] { return (box = findMessageBox()) != nullptr; })) {
      HWND label = GetDlgItem(box, 0xFFFF);
      say("unexpected message box: ", escaped(label != nullptr ? windowText(label) : std::wstring()));
      return 1;
    }
    say("no message box");
    return 0;
  }
  if (cmd == "panel-text") {
    HWND w = requireWindow();
    if (w == nullptr) return 1;
    return panelText(w, args);
  }
  if (cmd == "resources") {
    if (args.size() < 2) return usage();
    return resources(args[1]);
  }
  if (cmd == "hold-name") {
    if (args.size() < 3) return usage();
    const std::wstring name(args[1].begin(), args[1].end());  // kernel object names here are ASCII
    const kestrova::win::scopedHandle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    if (!event) {
      say("cannot hold ", args[1], ": ", std::to_string(GetLastError()));
      return 1;
    }
    say("holding");
    Sleep(static_cast<DWORD>(std::stoul(args[2]) * 1000));
    return 0;
  }
  if (cmd == "close") {
    HWND w = requireWindow();
    if (w == nullptr) return 1;
    PostMessageW(w, WM_CLOSE, 0, 0);
    say("sent close");
    return 0;
  }
  if (cmd == "geometry") {
    HWND w = requireWindow();
    if (w == nullptr) return 1;
    RECT client{};
    RECT outer{};
    GetClientRect(w, &client);
    GetWindowRect(w, &outer);
    say("client ", std::to_string(client.right), " ", std::to_string(client.bottom));
    say("window ", std::to_string(outer.left), " ", std::to_string(outer.top), " ",
        std::to_string(outer.right - outer.left), " ", std::to_string(outer.bottom - outer.top));
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    say("origin ", std::to_string(origin.x), " ", std::to_string(origin.y));
    say("dpi ", std::to_string(GetDpiForWindow(w)));
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    say("workarea ", std::to_string(work.left), " ", std::to_string(work.top), " ", std::to_string(work.right), " ",
        std::to_string(work.bottom));
    return 0;
  }
  return usage();
}

}  // namespace

int main() {
  // The arguments as UTF-16 from the system, so that labels in any language
  // arrive intact.
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; list != nullptr && i < count; ++i) args.push_back(utf8(list[i]));
  if (list != nullptr) LocalFree(list);
  return run(args);
}

#else
#include <cstdio>

int main() {
  std::fputs("uidriver drives the Windows launcher window; run the Windows build under Wine\n", stderr);
  return 2;
}
#endif
