// The languages of the interface and the one place that tells them apart.
// Russian is the source language: its texts are the catalogue's keys and
// its first column. Adding a language is one entry here, one column of the
// catalogue (translations.cpp) and its button (launcher/window_model.cpp).
#pragma once

#include <iterator>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova {

struct languageSpec {
  std::string_view code;      // "ru", "en": also how a locale name starts
  std::uint16_t primaryId;    // the system's primary language identifier
};

// In the catalogue's column order.
inline constexpr languageSpec languages[] = {
    {"ru", 0x19},
    {"en", 0x09},
#ifdef KESTROVA_TRIAL_LANGUAGE
    // A throw-away third language of the trial build (never shipped): its
    // code and an identifier no system language has.
    {"xx", 0x3FE},
#endif
};
inline constexpr std::size_t languageCount = std::size(languages);

// The column of a language code: that of the language with exactly this
// code, else 0. So every code but another language's own selects Russian
// ("EN", "en-US" and the empty text among them).
std::size_t languageColumn(std::string_view code);
// Whether a language code stands for Russian (the rule above).
bool isRussian(std::string_view code);
// The language of a system language identifier of any region; English for
// a language the catalogue has no column for.
std::string_view languageOfSystemId(std::uint16_t langId);
// The language a locale name ("ru_RU.UTF-8") begins with; English for others.
std::string_view languageOfLocale(std::string_view locale);
// The system language identifier of a language in its default region.
std::uint16_t systemIdOf(std::string_view code);

}  // namespace kestrova
