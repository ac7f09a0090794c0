/*
 * Reads and writes private keys in two text forms, plain hexadecimal and sealed under a
 * passphrase, and takes a verification key from an argument or a file. A private key file is read
 * into wiped memory, and its text decides whether it is decoded directly or opened with a
 * passphrase; both ways end in a seed. Both writers go through one helper that refuses a name
 * already taken. The bounded read also serves the release history.
 */
#include "keyfile.h"

#include "core/envelope.h"
#include "language/reader.h"
#include "platform/platform.h"
#include "sealedkey.h"
#include "text/hex.h"
#include "text/paths.h"
#include "text/unicode.h"

namespace kestrova::tool {
namespace {

constexpr std::size_t keyFileLimit = 4096;

}  // namespace

// Stops one byte past the limit instead of failing, so the caller must compare the size: with a
// limit of 4096, a 10000-byte file comes back as 4097 bytes and no error. The last chunk may
// overshoot, hence the cut at the end.
result<std::string> readFileUpTo(const std::string& path, std::size_t limit) {
  result<platform::file> f = platform::openRead(path);
  if (f.err) return {{}, f.err};
  std::string data;
  char buffer[32 * 1024];
  while (data.size() <= limit) {
    readResult r = f.value.read(buffer, sizeof buffer);
    data.append(buffer, r.count);
    if (r.err) return {{}, r.err};
    if (r.count == 0) break;
  }
  if (data.size() > limit + 1) data.resize(limit + 1);
  return {std::move(data), {}};
}

error writeFileReplacing(const std::string& path, std::string_view data) {
  viewReader source(data);
  return platform::replaceSynced(path, source, ".kestrova-tmp-");
}

namespace {

// A key file read into memory that is wiped afterwards: the plain form is
// the secret itself.
result<secretBytes> readKeyText(const std::string& path) {
  result<platform::file> f = platform::openRead(path);
  if (f.err) return {{}, wrapError(path + ": " + f.err.message(), f.err)};
  // Bytes are read straight into this buffer, so no second copy of the key is made here. The extra
  // byte lets readPrivateKey tell a file over the limit from one that just fits.
  secretBytes text(keyFileLimit + 1);
  while (text.size() < text.capacity()) {
    readResult r = f.value.read(text.data() + text.size(), text.capacity() - text.size());
    if (r.err) return {{}, r.err};
    if (r.count == 0) break;
    text.resize(text.size() + r.count);
  }
  (void)f.value.close();
  return {std::move(text), {}};
}

result<secretBytes> plainSeed(const std::string& path, std::string_view text) {
  std::string_view line = trimSpace(text);
  if (!line.starts_with(privateKeyTag) || line.size() != privateKeyTag.size() + 1 + 64 ||
      line[privateKeyTag.size()] != ' ') {
    return {{}, wrapError(path + ": not a kestrova private key file", notPrivateKeyError())};
  }
  result<std::string> seed = decodeHex(line.substr(privateKeyTag.size() + 1));
  // Copying and wiping come before the error test, so the ordinary string is cleared on the
  // failing path too.
  secretBytes out = secretBytes::copyOf(seed.value);
  secureWipe(seed.value);
  if (seed.err || out.size() != 32) return {{}, newError(path + ": damaged private key")};
  return {std::move(out), {}};
}

error createKeyFile(const std::string& path, std::string_view text) {
  viewReader source(text);
  if (error e = platform::createSynced(path, source, 0600)) {
    // Only what this call created is removed: a name already taken fails
    // the exclusive create and stays as it was.
    if (!platform::isAlreadyExists(e)) (void)platform::removeFile(path);
    return e;
  }
  // The new name is there after a power loss too.
  return platform::syncDir(parentDir(path));
}

}  // namespace

// One shared object for readers to wrap, whatever path their message names. Bad hexadecimal after
// a valid tag gets a separate error without it.
const error& notPrivateKeyError() {
  static const error e = newError("not a kestrova private key file");
  return e;
}

result<secretBytes> readPrivateKey(const std::string& path, const passphraseSource& source) {
  result<secretBytes> text = readKeyText(path);
  if (text.err) return {{}, text.err};
  if (text.value.size() > keyFileLimit) {
    return {{}, wrapError(path + ": not a kestrova private key file", notPrivateKeyError())};
  }
  // The passphrase source is consulted only past this point, never for a plain key.
  if (!isSealedKeyText(text.value)) return plainSeed(path, text.value);

  result<secretBytes> passphrase = passphraseFor(source, path);
  if (passphrase.err) return {{}, passphrase.err};
  result<secretBytes> seed = openSealedSeed(text.value, passphrase.value);
  if (seed.err) return {{}, wrapError(path + ": " + seed.err.message(), seed.err)};
  return seed;
}

// False also stands for a file that cannot be read, so it does not prove that the path holds a
// plain key.
bool isSealedKeyFile(const std::string& path) {
  result<secretBytes> text = readKeyText(path);
  return !text.err && isSealedKeyText(text.value);
}

error writePrivateKey(const std::string& path, std::string_view seed) {
  if (seed.size() != 32) return newError("a private key seed has 32 bytes");
  // Room for the tag, a space, 64 digits and the newline, exactly what the appends below put in.
  secretBytes line(privateKeyTag.size() + 1 + 64 + 1);
  std::string digits = encodeHex(seed);
  line.append(privateKeyTag);
  line.append(" ");
  line.append(digits);
  line.append("\n");
  // The digits spell the secret in an ordinary string, so they are cleared before the write,
  // however that ends.
  secureWipe(digits);
  return createKeyFile(path, line);
}

error writeSealedPrivateKey(const std::string& path, std::string_view seed, std::string_view passphrase) {
  result<std::string> text = sealSeed(seed, passphrase);
  if (text.err) return text.err;
  return createKeyFile(path, text.value);
}

// Returns the text as given or as read, surrounding white space included; the parsed key serves
// only as a test. Hexadecimal digits alone are never tried as a file, so a file named cafe has to
// be given as ./cafe.
result<std::string> readPublicKeyArg(const std::string& hexOrFile) {
  std::string text = hexOrFile;
  const std::string_view given = trimSpace(hexOrFile);
  // Hexadecimal digits alone are a key (of whatever length, so that a cut
  // key reports as damaged); anything else names a file.
  const bool looksLikeKey = !given.empty() && given.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!looksLikeKey) {
    result<std::string> file = readFileUpTo(hexOrFile, keyFileLimit);
    if (file.err) return {{}, wrapError(hexOrFile + ": " + file.err.message(), file.err)};
    text = std::move(file.value);
    const std::string_view content = trimSpace(text);
    if (content.starts_with(privateKeyTag) || content.starts_with(sealedKeyTag)) {
      return {{}, newError(hexOrFile +
                           " is a private key file: --pub takes the verification key (the 64 hexadecimal digits "
                           "keygen printed, or a file holding them), which never needs the private key")};
    }
  }
  // The same test the launcher applies, small-order keys included.
  result<std::string> key = parseVerificationKey(text);
  if (key.err) return {{}, key.err};
  return {std::move(text), {}};
}

}  // namespace kestrova::tool
