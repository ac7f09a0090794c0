// Lexical path helpers with the platform's rules: drive letters, "\" and
// case-insensitive comparison on Windows; POSIX rules natively. Nothing here
// touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
#else
inline constexpr char pathSeparator = '/';
#endif

bool isPathSeparator(char c);
// Joins elements with the separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// `name` below `folder` with one separator between them, nothing cleaned (an
// empty folder gives the name alone).
std::string appendName(std::string_view folder, std::string_view name);
// Lexical clean-up: separators unified, repeats collapsed, "." dropped, ".."
// resolved against the preceding element.
std::string cleanPath(std::string_view path);
// The parent folder (all but the last element, cleaned). The volume root is
// its own parent; a bare relative name gives ".".
std::string parentDir(std::string_view path);
// The last element.
std::string baseName(std::string_view path);
// "C:" for "C:\x" on Windows (empty for UNC and device paths natively treated
// as no volume); empty natively.
std::string volumeName(std::string_view path);
bool isAbsolutePath(std::string_view path);
// Path equality with the platform's rules (Unicode simple case folding on
// Windows, exact natively).
bool samePath(std::string_view a, std::string_view b);

// Whether Windows opens `name`, one element of a path, as a file of exactly
// that name: no device ("CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$",
// "COM"/"LPT" with 1-9, ¹, ² or ³, also with spaces or an extension after
// them), no short-name form that could open another file's long name (a "~"
// and a digit, as Windows makes them; an 8.3 name whose fifth character is
// "~" followed by letters or digits, as Wine makes them), no trailing dot or
// space, none of the characters Windows refuses, not "." or "..".
bool ownFileName(std::string_view name);

}  // namespace kestrova
