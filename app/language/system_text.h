// The operating system's error texts as the player reads them.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

// A system message fetched without its inserts keeps the placeholders
// ("%1", "%2!s!") and escapes ("%%", "%n") of its message table. Fills every
// placeholder with `insert` (a path, where the caller knows it) and turns
// the escapes into their characters; with an empty `insert` the placeholders
// are dropped together with the blanks they leave. Trailing line breaks,
// blanks and the full stop are removed.
std::string fillInserts(std::string_view message, std::string_view insert);

// The error of a failed WinHTTP call with the number `code` and the system's
// text for it. When the system has no text (Wine has none for WinHTTP's own
// numbers), the common failures get a short text of ours in both languages,
// which keeps the number; any other number reads "WinHTTP error N". The
// number stays recognisable (hasSystemCode) in every case.
error winhttpFailure(long code, std::string systemText);

}  // namespace kestrova
