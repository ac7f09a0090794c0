/*
 * Seals a 32-byte Ed25519 seed into six lines of text under a passphrase, and opens such text
 * again. Sealing stretches the passphrase with Argon2id and encrypts with AES-256-GCM, binding the
 * first five lines as associated data. Opening checks the fields before paying for the derivation,
 * and returns the seed only when the tag matches and the seed yields the recorded public key. Both
 * directions share header() and cipherFor(), so a change in what either produces makes existing
 * key files unreadable.
 */
#include "sealedkey.h"

#include <gcrypt.h>

#include <charconv>
#include <vector>

#include "core/crypto.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "text/hex.h"

namespace kestrova::tool {
namespace {

constexpr std::size_t seedSize = 32;
constexpr std::size_t saltSize = 16;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t cipherKeySize = 32;

error gcryptError(const char* what, gcry_error_t e) {
  return newError(std::string("libgcrypt: ") + what + ": " + gcry_strerror(e));
}

// Owns one cipher handle for a scope, so that every early error return still closes it. Copying is
// deleted because two owners would close the same handle twice.
struct cipherHandle {
  gcry_cipher_hd_t h = nullptr;
  cipherHandle() = default;
  cipherHandle(const cipherHandle&) = delete;
  cipherHandle& operator=(const cipherHandle&) = delete;
  ~cipherHandle() { gcry_cipher_close(h); }  // libgcrypt wipes the key schedule
};

struct kdfHandle {
  gcry_kdf_hd_t h = nullptr;
  kdfHandle() = default;
  kdfHandle(const kdfHandle&) = delete;
  kdfHandle& operator=(const kdfHandle&) = delete;
  ~kdfHandle() {
    if (h != nullptr) gcry_kdf_close(h);
  }
};

// Part of the authenticated text, so spelling and order must stay as parseCost reads them; the
// default cost gives "argon2id t=3 m=65536 p=4".
std::string costLine(argon2Cost cost) {
  return "argon2id t=" + std::to_string(cost.passes) + " m=" + std::to_string(cost.memoryKiB) +
         " p=" + std::to_string(cost.lanes);
}

bool validCost(argon2Cost cost) {
  // Argon2 needs at least 8 KiB for each lane, so 4 lanes need m of 32 or more. Lanes are bounded
  // first, which keeps 8 * lanes at 128 at most, without overflow.
  return cost.passes >= 1 && cost.passes <= argon2MaxPasses && cost.lanes >= 1 && cost.lanes <= argon2MaxLanes &&
         cost.memoryKiB >= 8 * cost.lanes && cost.memoryKiB <= argon2MaxMemoryKiB;
}

// The five authenticated lines, exactly as a writer puts them.
std::string header(argon2Cost cost, std::string_view salt, std::string_view nonce, std::string_view publicKey) {
  std::string out(sealedKeyTag);
  out += '\n';
  out += costLine(cost);
  out += "\nsalt ";
  out += encodeHex(salt);
  out += "\nnonce ";
  out += encodeHex(nonce);
  out += "\npublic ";
  out += encodeHex(publicKey);
  out += '\n';
  return out;
}

// A decimal number as written by std::to_string: digits only, no leading zero.
bool parseNumber(std::string_view text, std::uint32_t& out) {
  // Ten digits are enough for 4294967295, the largest 32-bit value; from_chars reports an error
  // for a larger ten-digit number. A single 0 passes here and is refused later by validCost.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseCost(std::string_view line, argon2Cost& cost) {
  // "argon2id t=N m=N p=N"
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t cut = line.find(' ');
    words.push_back(line.substr(0, cut));
    line = cut == std::string_view::npos ? std::string_view{} : line.substr(cut + 1);
  }
  if (words.size() != 4 || words[0] != "argon2id") return false;
  const char names[3] = {'t', 'm', 'p'};
  std::uint32_t* fields[3] = {&cost.passes, &cost.memoryKiB, &cost.lanes};
  for (int i = 0; i < 3; ++i) {
    const std::string_view w = words[static_cast<std::size_t>(i) + 1];
    // On failure the cost may already be partly overwritten, so callers must discard it.
    if (w.size() < 3 || w[0] != names[i] || w[1] != '=' || !parseNumber(w.substr(2), *fields[i])) return false;
  }
  return true;
}

bool lowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "name <hex of size bytes>" decoded into out.
bool parseHexField(std::string_view line, std::string_view name, std::size_t size, std::string& out) {
  // The exact length is checked first, so indexing the separator stays in range: a 16-byte salt
  // needs 4 + 1 + 32 = 37 characters.
  if (line.size() != name.size() + 1 + 2 * size || !line.starts_with(name) || line[name.size()] != ' ') return false;
  const std::string_view digits = line.substr(name.size() + 1);
  // Upper case is refused so that each value has one spelling, the one header() writes back.
  if (!lowerHex(digits)) return false;
  result<std::string> bytes = decodeHex(digits);
  if (bytes.err || bytes.value.size() != size) return false;
  out = std::move(bytes.value);
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  // Without this trim the line feed after the sixth line would yield an empty seventh, and
  // openSealedSeed wants exactly six.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// Prepares AES-256-GCM for either direction; the caller then encrypts or decrypts. The key and
// nonce must be set before the associated data, and the associated data must go in before the
// payload.
error cipherFor(cipherHandle& c, std::string_view key, std::string_view nonce, std::string_view associated) {
  if (gcry_error_t e = gcry_cipher_open(&c.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
    return gcryptError("AES-256-GCM", e);
  }
  if (gcry_error_t e = gcry_cipher_setkey(c.h, key.data(), key.size())) return gcryptError("cipher key", e);
  if (gcry_error_t e = gcry_cipher_setiv(c.h, nonce.data(), nonce.size())) return gcryptError("nonce", e);
  if (gcry_error_t e = gcry_cipher_authenticate(c.h, associated.data(), associated.size())) {
    return gcryptError("authenticated data", e);
  }
  return {};
}

const error damagedKey = newError("damaged private key");

}  // namespace

// Returns the same object on each call, so callers can compare an error against it.
const error& wrongPassphraseError() {
  static const error e = newError("wrong passphrase, or the key file was changed (its authentication tag does not match)");
  return e;
}

result<secretBytes> deriveArgon2id(std::string_view passphrase, std::string_view salt, argon2Cost cost,
                                   std::size_t length, std::string_view secret, std::string_view associated) {
  initCrypto();
  if (!validCost(cost)) return {{}, newError("unsupported Argon2id cost " + costLine(cost))};
  if (length < 4 || length > 1024) return {{}, newError("unsupported Argon2id output length")};
  kdfHandle kdf;
  const unsigned long params[4] = {static_cast<unsigned long>(length), cost.passes, cost.memoryKiB, cost.lanes};
  if (gcry_error_t e = gcry_kdf_open(&kdf.h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, passphrase.data(),
                                     passphrase.size(), salt.data(), salt.size(),
                                     secret.empty() ? nullptr : secret.data(), secret.size(),
                                     associated.empty() ? nullptr : associated.data(), associated.size())) {
    return {{}, gcryptError("Argon2id", e)};
  }
  // With no thread operations given, libgcrypt computes the lanes one after another in this
  // thread.
  if (gcry_error_t e = gcry_kdf_compute(kdf.h, nullptr)) return {{}, gcryptError("Argon2id", e)};
  secretBytes out(length);
  if (gcry_error_t e = gcry_kdf_final(kdf.h, length, out.data())) return {{}, gcryptError("Argon2id", e)};
  out.resize(length);
  return {std::move(out), {}};
}

bool isSealedKeyText(std::string_view text) {
  // The tag must be the whole first line: text that continues it with another character, such as a
  // further digit, is not recognised.
  return text.starts_with(sealedKeyTag) &&
         (text.size() == sealedKeyTag.size() || text[sealedKeyTag.size()] == '\n' ||
          text[sealedKeyTag.size()] == '\r');
}

result<std::string> sealSeed(std::string_view seed32, std::string_view passphrase, argon2Cost cost) {
  initCrypto();
  if (seed32.size() != seedSize) return {{}, newError("a private key seed has 32 bytes")};
  if (passphrase.empty()) return {{}, newError("an empty passphrase protects nothing")};
  result<std::string> publicKey = ed25519PublicFromSeed(seed32);
  if (publicKey.err) return {{}, publicKey.err};

  std::string salt(saltSize, '\0');
  // A fresh salt gives a new encryption key at each sealing, so one passphrase does not in
  // practice meet the same key and nonce twice, which GCM cannot tolerate.
  gcry_randomize(salt.data(), salt.size(), GCRY_STRONG_RANDOM);
  std::string nonce(nonceSize, '\0');
  gcry_create_nonce(nonce.data(), nonce.size());

  // A cost out of range is refused in here, so no text is written that openSealedSeed would reject
  // for its cost.
  result<secretBytes> key = deriveArgon2id(passphrase, salt, cost, cipherKeySize);
  if (key.err) return {{}, key.err};
  const std::string head = header(cost, salt, nonce, publicKey.value);
  cipherHandle c;
  if (error e = cipherFor(c, key.value, nonce, head)) return {{}, e};
  std::string sealed(seedSize + tagSize, '\0');
  // Marks the next call as the last one, since the seed goes through in a single piece; the tag is
  // read only after it.
  if (gcry_error_t e = gcry_cipher_final(c.h)) return {{}, gcryptError("cipher", e)};
  if (gcry_error_t e = gcry_cipher_encrypt(c.h, sealed.data(), seedSize, seed32.data(), seedSize)) {
    return {{}, gcryptError("encrypting the seed", e)};
  }
  if (gcry_error_t e = gcry_cipher_gettag(c.h, sealed.data() + seedSize, tagSize)) {
    return {{}, gcryptError("authentication tag", e)};
  }
  return {head + "sealed " + encodeHex(sealed) + "\n", {}};
}

result<secretBytes> openSealedSeed(std::string_view text, std::string_view passphrase) {
  initCrypto();
  const std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() != 6 || lines[0] != sealedKeyTag) return {{}, newError("not a sealed kestrova private key")};
  argon2Cost cost;
  if (!parseCost(lines[1], cost)) return {{}, damagedKey};
  // A changed cost fails the tag check too, but only after the derivation:
  // refuse what would take absurd memory or time before spending it.
  if (!validCost(cost)) return {{}, newError("unsupported key derivation cost: " + std::string(lines[1]))};
  std::string salt, nonce, publicKey, sealed;
  if (!parseHexField(lines[2], "salt", saltSize, salt) || !parseHexField(lines[3], "nonce", nonceSize, nonce) ||
      !parseHexField(lines[4], "public", seedSize, publicKey) ||
      !parseHexField(lines[5], "sealed", seedSize + tagSize, sealed)) {
    return {{}, damagedKey};
  }
  // sealSeed refuses an empty passphrase, so none can match; answering here saves the derivation.
  if (passphrase.empty()) return {{}, wrongPassphraseError()};

  result<secretBytes> key = deriveArgon2id(passphrase, salt, cost, cipherKeySize);
  if (key.err) return {{}, key.err};
  cipherHandle c;
  // The associated data is rebuilt from the parsed values instead of taken from the text, so
  // carriage returns do not break the tag check.
  if (error e = cipherFor(c, key.value, nonce, header(cost, salt, nonce, publicKey))) return {{}, e};
  secretBytes seed(seedSize);
  if (gcry_error_t e = gcry_cipher_final(c.h)) return {{}, gcryptError("cipher", e)};
  if (gcry_error_t e = gcry_cipher_decrypt(c.h, seed.data(), seedSize, sealed.data(), seedSize)) {
    return {{}, gcryptError("decrypting the seed", e)};
  }
  // The decrypted bytes are unverified until this check passes, so they must not leave the
  // function before it.
  if (gcry_cipher_checktag(c.h, sealed.data() + seedSize, tagSize) != 0) return {{}, wrongPassphraseError()};
  seed.resize(seedSize);
  // The tag covers the recorded verification key; the seed must give it.
  result<std::string> derived = ed25519PublicFromSeed(seed);
  if (derived.err || derived.value != publicKey) return {{}, damagedKey};
  return {std::move(seed), {}};
}

}  // namespace kestrova::tool
