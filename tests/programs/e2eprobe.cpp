// e2eprobe: checks of the end-to-end environment itself, run under Wine
// before the cases, so that a broken prefix, font set or TLS set-up shows as
// what it is instead of as a failing launcher case.
//
//   e2eprobe fonts      for each face the launcher draws with ("Segoe UI",
//                       "Georgia", "Tahoma"): every glyph of a Cyrillic line
//                       exists, and drawing it puts ink on a bitmap.
//                       Prints one line per face; exit 0 when all pass.
//   e2eprobe get URL    one HTTPS GET through WinHTTP with the system's
//                       trust store, redirects never followed. Prints
//                       "status N bytes M" (exit 0) or "error CODE" (exit 1).
//
// Exit code 2: usage, or not a Windows build (the program is meaningful only
// under Windows or Wine).
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <vector>

#include "support/canvas.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Counts the pixels that drawing `line` in `face` darkens on a white bitmap,
// and the characters of the line that the selected font has no glyph for.
struct faceResult {
  std::wstring actual;
  int missing = -1;
  int ink = 0;
};

faceResult probeFace(const wchar_t* face, const std::wstring& line) {
  faceResult r;
  const int width = 640, height = 64;
  kestrova::test::canvas paper(width, height);
  HFONT font = CreateFontW(-32, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, face);
  if (paper.ready() && font) {
    HDC dc = paper.dc();
    HGDIOBJ oldFont = SelectObject(dc, font);
    wchar_t name[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, name);
    r.actual = name;
    std::vector<WORD> glyphs(line.size());
    if (GetGlyphIndicesW(dc, line.c_str(), static_cast<int>(line.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
      r.missing = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != L' ' && glyphs[i] == 0xFFFF) ++r.missing;
      }
    }
    RECT all{0, 0, width, height};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &all, white);
    DeleteObject(white);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &all, DT_SINGLELINE | DT_LEFT | DT_VCENTER);
    const auto* px = reinterpret_cast<const unsigned char*>(paper.pixels());
    for (int i = 0; i < width * height; ++i) {
      if (px[i * 4] < 128 && px[i * 4 + 1] < 128 && px[i * 4 + 2] < 128) ++r.ink;
    }
    SelectObject(dc, oldFont);
  }
  if (font) DeleteObject(font);
  return r;
}

int fonts() {
  // Upper and lower case, with Ё/ё, which fonts without full Cyrillic miss.
  const std::wstring line = L"Проверить и обновить Ёё Играть";
  bool ok = true;
  for (const wchar_t* face : {L"Segoe UI", L"Georgia", L"Tahoma"}) {
    faceResult r = probeFace(face, line);
    bool good = r.missing == 0 && r.ink >= 200;
    ok = ok && good;
    say(std::string(good ? "ok " : "FAIL ") + utf8(face) + " -> " + utf8(r.actual) +
        ": missing glyphs " + std::to_string(r.missing) + ", ink " + std::to_string(r.ink));
  }
  return ok ? 0 : 1;
}

// Closes a WinHTTP handle on every way out.
struct internet {
  HINTERNET h = nullptr;
  explicit internet(HINTERNET handle) : h(handle) {}
  internet(const internet&) = delete;
  internet& operator=(const internet&) = delete;
  ~internet() {
    if (h) WinHttpCloseHandle(h);
  }
};

int get(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  auto fail = [](const char* step) {
    say(std::string("error ") + std::to_string(GetLastError()) + " (" + step + ")");
    return 1;
  };
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail("url");
  internet session(WinHttpOpen(L"Kestrova-Duskmoore-Updater/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return fail("open");
  WinHttpSetTimeouts(session.h, 10000, 10000, 10000, 10000);
  internet connection(WinHttpConnect(session.h, host, parts.nPort, 0));
  if (!connection.h) return fail("connect");
  internet request(WinHttpOpenRequest(connection.h, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request.h) return fail("request");
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return fail("send");
  if (!WinHttpReceiveResponse(request.h, nullptr)) return fail("receive");
  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail("status");
  unsigned long long total = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) return fail("body");
    if (available == 0) break;
    DWORD got = 0;
    DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    if (!WinHttpReadData(request.h, buffer.data(), want, &got)) return fail("read");
    if (got == 0) break;
    total += got;
  }
  say("status " + std::to_string(status) + " bytes " + std::to_string(total));
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  std::wstring what = argc > 1 ? argv[1] : L"";
  int code = 2;
  if (what == L"fonts" && argc == 2) {
    code = fonts();
  } else if (what == L"get" && argc == 3) {
    code = get(argv[2]);
  } else {
    std::fputs("usage: e2eprobe fonts | e2eprobe get URL\n", stderr);
  }
  LocalFree(argv);
  return code;
}

#else

int main() {
  std::fputs("e2eprobe checks a Windows environment; run the Windows build under Wine\n", stderr);
  return 2;
}

#endif
