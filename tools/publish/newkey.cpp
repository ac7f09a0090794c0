/*
 * Makes a new key file in two steps that a command calls in this order: checkNewKeyFile refuses
 * conflicting options and a taken name while nothing has been written, then writeNewKeyFile stores
 * the seed and prints the verification key. Both return an exit code, and only exitOk lets the
 * command go on.
 */
#include "newkey.h"

#include <cstdio>

#include "arguments.h"
#include "console.h"
#include "keyfile.h"
#include "platform/platform.h"
#include "text/hex.h"

namespace kestrova::tool {

int checkNewKeyFile(const parsedArgs& args, const newKeyFile& file, const newKeyTexts& texts) {
  if (file.plain && !file.passphrase.file.empty()) {
    return usageError(args.command(), std::string(texts.passphraseOption) + " and --no-passphrase exclude each other");
  }
  // Never wait for input that cannot come: scripts say how they want the key.
  if (!file.plain && file.passphrase.file.empty() && !canAskPassphrase()) {
    return usageError(args.command(), std::string(texts.noTerminal));
  }
  // A successful lstat means the name is taken, even by a dangling symbolic link; the exclusive
  // creation still decides at writing.
  if (!platform::lstatEntry(file.path).err) return fail(args, file.path + ": exists already");
  return exitOk;
}

int writeNewKeyFile(const parsedArgs& args, const newKeyFile& file, const newKeyTexts& texts,
                    const secretBytes& seed, std::string_view publicKey) {
  error written;
  if (file.plain) {
    written = writePrivateKey(file.path, seed);
  } else {
    result<secretBytes> passphrase = newPassphrase(file.passphrase, file.path);
    if (passphrase.err) return failKey(args, "", passphrase.err);
    written = writeSealedPrivateKey(file.path, seed, passphrase.value);
  }
  if (written) return fail(args, file.path, written);
  if (file.plain) {
    std::fprintf(stderr, "kestrova %s: %s holds the private key unencrypted (--no-passphrase)%.*s\n",
                 std::string(args.command().name).c_str(), file.path.c_str(), static_cast<int>(texts.plainNote.size()),
                 texts.plainNote.data());
  }
  const std::string keyText = encodeHex(publicKey) + "\n";
  std::fwrite(keyText.data(), 1, keyText.size(), stdout);
  // The key file already exists here, so exitFailure can leave it in place.
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
}

}  // namespace kestrova::tool
