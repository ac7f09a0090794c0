// Passphrases of sealed private keys: from a file named on the command line
// (automation), or typed on the terminal without echo. Nothing ever waits
// for input that is not a terminal.
#pragma once

#include <string>

#include "core/secret.h"
#include "language/error.h"

namespace kestrova::tool {

// Where a command takes a passphrase from: the file, or the terminal when
// no file is named.
struct passphraseSource {
  std::string file;
};

// Longest passphrase accepted, from a file or typed.
inline constexpr std::size_t passphraseLimit = 1024;
// Fewest characters a new key's passphrase may have.
inline constexpr std::size_t newPassphraseMinimum = 12;

// Whether a passphrase can be asked for: standard input is a terminal
// (a console on Windows).
bool canAskPassphrase();
// The error of asking without a terminal; is(err, noTerminalError()) tells it.
const error& noTerminalError();

// The passphrase in a file: its content without one final line feed (or
// carriage return and line feed). Over-long passphrases fail, and so do
// empty ones unless `allowEmpty`.
result<secretBytes> readPassphraseFile(const std::string& path, bool allowEmpty = false);
// Shows `prompt` on the terminal and reads one line without echo.
result<secretBytes> askPassphrase(const std::string& prompt, bool allowEmpty = false);

// An existing key's passphrase: the source's file, or asked once.
result<secretBytes> passphraseFor(const passphraseSource& source, const std::string& keyPath);
// A new key's passphrase: the source's file, or asked twice and compared;
// shorter than newPassphraseMinimum characters it is refused.
result<secretBytes> newPassphrase(const passphraseSource& source, const std::string& keyPath);

}  // namespace kestrova::tool
