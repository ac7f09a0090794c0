// The message catalogue: every text is written in Russian, which is also its
// key, and stands beside its form in each other language.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "language/languages.h"

namespace kestrova {

// One entry: the text in each language, in the order of `languages`; the
// first (Russian) is the key.
using catalogueRow = std::array<const char*, languageCount>;

// Every entry, in table order.
std::span<const catalogueRow> catalogueRows();
// The entry of a Russian key, or null.
const catalogueRow* catalogueRowOf(std::string_view key);

}  // namespace kestrova
