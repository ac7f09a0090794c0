// The command line an older launcher starts a newer one with, and how the
// newer one recognises it. Built here, as plain text, so that its quoting is
// checked on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

inline constexpr const char* launcherChildFlag = "--kestrova-launcher-child";

// One argument quoted for CommandLineToArgvW and the C runtime: always in
// double quotes, backslashes doubled where they precede a quote or the
// closing quote, and inner quotes escaped, so that any folder name comes back
// as exactly one argument.
std::string quoteArgument(std::string_view argument);

// "EXE" --kestrova-launcher-child "PARENT FOLDER"
std::string childCommandLine(std::string_view executable, std::string_view parentFolder);

// The folder of a child-mode command line (program name first): exactly two
// arguments, the first byte for byte the child flag, the second an absolute
// path. Any other command line is an ordinary one: nothing.
std::optional<std::string> childFolder(const std::vector<std::string>& args);

}  // namespace kestrova
