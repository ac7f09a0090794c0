// The new private key file that keygen and rekey write: refused when the
// name is taken, sealed under a new passphrase (from a file, or asked twice
// on the terminal) or written plain, and the verification key printed.
#pragma once

#include <string>
#include <string_view>

#include "core/secret.h"
#include "options.h"
#include "passphrase.h"

namespace kestrova::tool {

struct newKeyFile {
  std::string path;
  passphraseSource passphrase;  // no file: asked on the terminal
  bool plain = false;           // --no-passphrase
};

// What a command names in its texts about the new file.
struct newKeyTexts {
  std::string_view passphraseOption;  // the option of the passphrase file
  std::string_view noTerminal;        // the usage problem without file and terminal
  std::string_view plainNote;         // after "FILE holds the private key unencrypted (--no-passphrase)"
};

// Before anything is read or made: the usage error of conflicting options
// or of a passphrase that cannot be asked for, the failure of a taken name;
// 0 when the command can go on.
int checkNewKeyFile(const parsedArgs& args, const newKeyFile& file, const newKeyTexts& texts);

// Writes `seed` into the new file, says so on standard error when it is
// plain, and prints the verification key `publicKey` on standard output.
int writeNewKeyFile(const parsedArgs& args, const newKeyFile& file, const newKeyTexts& texts,
                    const secretBytes& seed, std::string_view publicKey);

}  // namespace kestrova::tool
