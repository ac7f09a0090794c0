#include "platform/windows/wide.h"

#include <windows.h>

#include <cstdint>

#include "language/system_text.h"
#include "platform/windows/handle.h"
#include "text/utf8.h"

namespace kestrova {

std::wstring wide(std::string_view text) {
  std::wstring out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::decoded d = utf8::decode(text, i, true);
    i += d.length;
    char32_t cp = d.code;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = static_cast<std::uint16_t>(text[i]);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size()) {
      char32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // The low half is used up here as well as by the loop's own step.
        ++i;
        continue;
      }
    }
    utf8::append(out, u);  // an unpaired surrogate stays as itself (WTF-8)
  }
  return out;
}

std::optional<std::wstring> wideTerminated(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return wide(text);
}

std::string systemMessage(unsigned long code, std::string_view insert, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const win::localMemory<wchar_t*> owned(buffer);
  std::wstring textW;
  if (n != 0 && buffer != nullptr) textW.assign(buffer, n);
  return fillInserts(narrow(textW), insert);
}

std::string windowsErrorText(unsigned long code, std::string_view insert) {
  std::string text = systemMessage(code, insert);
  if (text.empty()) return "Windows error " + std::to_string(code);
  return text;
}

error windowsError(unsigned long code, std::string_view insert) {
  return systemError(static_cast<long>(code), windowsErrorText(code, insert));
}

// Call it straight after the failing call, since another API call may overwrite the thread's code.
error lastWindowsError() { return windowsError(GetLastError()); }

error lastWindowsError(std::string_view path) {
  const DWORD code = GetLastError();
  return withFilePath(windowsError(code), std::string(path));
}

}  // namespace kestrova
