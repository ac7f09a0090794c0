// UTF-8 <-> UTF-16 at the Win32 boundary, and Windows error values.
//
// Portable code keeps every string in UTF-8; only the W calls see UTF-16.
// Names on NTFS may hold unpaired surrogates, which plain UTF-8 cannot carry:
// `narrow` writes them as three-byte sequences (WTF-8) and `wide` reads those
// back, so a name listed from disk can be opened again. Other bytes that are
// not UTF-8 become U+FFFD.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
// The text for a W call that takes it zero-terminated; none when it holds a
// zero character, which would silently cut it short.
std::optional<std::wstring> wideTerminated(std::string_view text);

// The text of a Windows error code (FormatMessageW, English or the system
// language), the messages of `module` first when one is given, without the
// trailing line break and full stop; empty when there is none. Placeholders
// such as "%1" are filled with `insert` (the path the call was about, where
// known) or dropped.
std::string systemMessage(unsigned long code, std::string_view insert = {}, HMODULE module = nullptr);
// systemMessage, or "Windows error N" when the system has no text.
std::string windowsErrorText(unsigned long code, std::string_view insert = {});
// A system error value carrying `code` and its text.
error windowsError(unsigned long code, std::string_view insert = {});
// windowsError(GetLastError()).
error lastWindowsError();
// The same, carrying the path of the file or folder it concerns (its text
// unchanged).
error lastWindowsError(std::string_view path);

}  // namespace kestrova
