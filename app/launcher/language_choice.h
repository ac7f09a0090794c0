// The game-language choice: which of the two system folders the game runs
// from, and the small per-folder file that remembers the choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

inline constexpr const char* languageFileName = ".kestrova-updater-language";
// Longer files are not ours and are ignored.
inline constexpr std::int64_t languageFileLimit = 16;

// The game's system folder for an interface language: the Russian game
// (System-ru) for Russian, the European one (System-eu) for every other
// language. The two choices stay coupled: this is the one rule.
std::string_view gameSystemFolder(std::string_view language);
// The executable a language selects in a client root: L2.exe in the
// language's game system folder.
std::string languageClient(const std::string& root, std::string_view language);

// The language a file's content names: "en" or "ru" exactly, after white
// space at both ends is removed; nothing for anything else.
std::optional<std::string> languageInFile(std::string_view content);

// The remembered choice of a client root, when the file is a safe regular
// file of at most 16 bytes naming a language; nothing otherwise.
std::optional<std::string> loadLanguageChoice(const std::string& root);

// Remembers the choice for a client root ("ru\n" or "en\n", owner read and
// write only). Refuses unsafe paths and a name taken by something other than
// a regular file.
error storeLanguageChoice(const std::string& root, const std::string& language);

}  // namespace kestrova
