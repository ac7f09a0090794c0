// Key files of the kestrova tool, and the small whole-file helpers its
// commands share.
//
// A private key file comes in two forms, both created exclusively (an
// existing file is never overwritten) with owner-only permissions:
// - sealed (the default of keygen): the seed encrypted under a passphrase,
//   see sealedkey.h;
// - plain: one line, "kestrova-ed25519-seed-v1 " followed by the 32-byte
//   Ed25519 seed as 64 lower-case hexadecimal digits and a line feed; only
//   for tests and throw-away keys.
// Every reader and writer of key files goes through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"
#include "language/error.h"
#include "passphrase.h"

namespace kestrova::tool {

inline constexpr std::string_view privateKeyTag = "kestrova-ed25519-seed-v1";

// The 32-byte seed from a private key file of either form. A sealed key's
// passphrase comes from `source`: its file, or the terminal.
result<secretBytes> readPrivateKey(const std::string& path, const passphraseSource& source = {});
// The cause of a file that is in neither form; is(err, notPrivateKeyError())
// tells it.
const error& notPrivateKeyError();
// Whether the key file at `path` is sealed (false when it cannot be read).
bool isSealedKeyFile(const std::string& path);
// Creates a new plain private key file holding `seed`; fails if anything
// exists there.
error writePrivateKey(const std::string& path, std::string_view seed);
// Creates a new sealed private key file holding `seed` under `passphrase`.
error writeSealedPrivateKey(const std::string& path, std::string_view seed, std::string_view passphrase);

// A verification key given either as its 64 hexadecimal digits or as the
// path of a file holding them; returns the key text, checked.
result<std::string> readPublicKeyArg(const std::string& hexOrFile);

// Reads a whole file of at most `limit` bytes; a longer one is read only up
// to limit + 1 bytes, so the caller can refuse it by its size.
result<std::string> readFileUpTo(const std::string& path, std::size_t limit);
// Writes `data` to a fresh file beside `path`, flushes it and renames it over `path`.
error writeFileReplacing(const std::string& path, std::string_view data);

}  // namespace kestrova::tool
