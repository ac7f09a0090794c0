// UTF-8 <-> UTF-16 at the Win32 boundary, and Windows error values.
//
// Portable code keeps every string in UTF-8; only the W calls see UTF-16.
// Names on NTFS may hold unpaired surrogates, which plain UTF-8 cannot carry:
// `narrow` writes them as three-byte sequences (WTF-8) and `wide` reads those
// back, so a name listed from disk can be opened again. Other bytes that are
// not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The text of a Windows error code (FormatMessageW, English or the system
// language), without the trailing line break and full stop. Placeholders
// such as "%1" are filled with `insert` (the path the call was about, where
// known) or dropped.
std::string windowsErrorText(unsigned long code, std::string_view insert = {});
// A system error value carrying `code` and its text.
error windowsError(unsigned long code, std::string_view insert = {});
// windowsError(GetLastError()).
error lastWindowsError();

}  // namespace kestrova
