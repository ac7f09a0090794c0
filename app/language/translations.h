// The message catalogue: every text is written in Russian, which is also its
// key, and stands beside its English form.
#pragma once

#include <span>
#include <string>
#include <unordered_map>

namespace kestrova {

// One entry of the message catalogue.
struct translationPair {
  const char* russian;
  const char* english;
};

// Every entry, in table order.
std::span<const translationPair> translationPairs();
// Russian key -> English text, made from translationPairs() on first use
// and never changed afterwards.
const std::unordered_map<std::string, std::string>& translations();

}  // namespace kestrova
