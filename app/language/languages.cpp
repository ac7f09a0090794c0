/*
 * Finds a row of the language table by code, system identifier or locale prefix. An unknown code
 * falls back to column 0, while an unknown identifier or locale gives English.
 */
#include "language/languages.h"

namespace kestrova {
namespace {

constexpr std::size_t english = 1;
static_assert(languages[english].code == "en");
// The sub-language bits of a language identifier; 1 is the default region.
constexpr std::uint16_t subLanguageDefault = 1u << 10;

}  // namespace

std::size_t languageColumn(std::string_view code) {
  for (std::size_t i = 1; i < languageCount; ++i) {
    if (languages[i].code == code) return i;
  }
  return 0;
}

bool isRussian(std::string_view code) { return languageColumn(code) == 0; }

std::string_view languageOfSystemId(std::uint16_t langId) {
  for (const languageSpec& l : languages) {
    // The low ten bits are the language and the rest its region: 0x0419 & 0x3FF is 0x19, so "ru".
    if ((langId & 0x3FF) == l.primaryId) return l.code;
  }
  return languages[english].code;
}

std::string_view languageOfLocale(std::string_view locale) {
  for (const languageSpec& l : languages) {
    if (locale.starts_with(l.code)) return l.code;
  }
  return languages[english].code;
}

std::uint16_t systemIdOf(std::string_view code) {
  // For "en" this gives 0x09 | 0x400 = 0x409.
  return static_cast<std::uint16_t>(languages[languageColumn(code)].primaryId | subLanguageDefault);
}

}  // namespace kestrova
