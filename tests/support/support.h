// Shared helpers for the tests.
#pragma once

#include <string_view>

namespace kestrova::test {

// The JSON reader's own error texts: malformed syntax, or a member of the wrong type.
inline bool readerError(std::string_view text) {
  return text.starts_with("malformed JSON: ") || text.starts_with("JSON value: ") || text.starts_with("JSON member ");
}

}  // namespace kestrova::test
