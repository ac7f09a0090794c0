/*
 * Checks and builds signed JSON envelopes, and holds the base64 and hex codecs they need.
 * verifyEnvelope takes an envelope through a size limit, JSON decoding, base64 decoding of both
 * fields, key parsing and the Ed25519 check, and hands out the payload once they have all passed.
 * signEnvelope runs the other way. In both directions the signature covers the decoded payload
 * bytes, not their base64 text or the JSON around them. No state is kept between calls except the
 * one shared refusal error.
 */
#include "core/envelope.h"

#include <string>

#include "core/ed25519.h"
#include "core/json_record.h"
#include "language/messages.h"
#include "text/hex.h"

namespace kestrova {
namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 outside the alphabet. "=" also gives -1, so
// decodeBase64 handles it before calling this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

error base64Error(std::size_t offset) {
  return newError("base64: illegal data at input byte " + std::to_string(offset));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Collects four 6-bit values at a time and writes three bytes per full group. Empty text, or text
// of line breaks alone, decodes to an empty string. Error offsets count the skipped line breaks
// too.
result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  std::size_t have = 0;
  std::size_t padding = 0;   // "=" seen in the current group
  bool finished = false;     // a padded group ended the data
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped ahead of the finished check, so a line break after the closing "=" is still
    // accepted.
    if (c == '\r' || c == '\n') continue;
    if (finished) return {{}, base64Error(i)};
    if (c == '=') {
      // Padding fills the last one or two places of a group.
      if (have + padding < 2) return {{}, base64Error(i)};
      ++padding;
      // "QQ==" gets here with two values and two pads, "QQE=" with three and one. Any later
      // character except a line break then fails.
      if (have + padding == 4) finished = true;
      continue;
    }
    const int v = base64Value(c);
    // Once a "=" has been seen, the group may not go back to data: "QQ=Q" fails at offset 3.
    if (v < 0 || padding > 0) return {{}, base64Error(i)};
    quad[have++] = v;
    if (have == 4) {
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 0x03) << 6) | quad[3]);
      have = 0;
    }
  }
  if (!finished) {
    if (have == 0 && padding == 0) return {std::move(out), {}};
    // A group without (all of) its padding.
    return {{}, base64Error(text.size())};
  }
  // Two values carry one byte, three carry two. For "QQ==" both values are 16, and (16 << 2) | (16
  // >> 4) is 65, the letter "A".
  out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
  if (have == 3) out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
  return {std::move(out), {}};
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char, because a plain char may be signed and a byte from 0x80 up would
  // then spread ones over its neighbours in v.
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += base64Alphabet[(v >> 18) & 0x3F];
    out += base64Alphabet[(v >> 12) & 0x3F];
    out += base64Alphabet[(v >> 6) & 0x3F];
    out += base64Alphabet[v & 0x3F];
  }
  // One byte left over: "A" (0x41) becomes 0x410000, whose top two 6-bit parts are both 16, giving
  // "QQ==".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += base64Alphabet[(v >> 18) & 0x3F];
    out += base64Alphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += base64Alphabet[(v >> 18) & 0x3F];
    out += base64Alphabet[(v >> 12) & 0x3F];
    out += base64Alphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexDigitValue(text[i]);
    if (hi < 0) return {{}, newError("hex: invalid byte at offset " + std::to_string(i))};
    const int lo = hexDigitValue(text[i + 1]);
    if (lo < 0) return {{}, newError("hex: invalid byte at offset " + std::to_string(i + 1))};
    out += static_cast<char>((hi << 4) | lo);
  }
  // The loop leaves an odd last character unread. It is checked first, so "abz" reports the bad
  // byte at offset 2, while "abc" reports the odd length.
  if (text.size() % 2 != 0) {
    if (hexDigitValue(text.back()) < 0) return {{}, newError("hex: invalid byte at offset " + std::to_string(text.size() - 1))};
    return {{}, newError("hex: odd length")};
  }
  return {std::move(out), {}};
}

result<std::string> parseVerificationKey(std::string_view keyText) {
  std::size_t b = 0;
  std::size_t e = keyText.size();
  while (b < e && isSpace(keyText[b])) ++b;
  while (e > b && isSpace(keyText[e - 1])) --e;
  result<std::string> key = decodeHex(keyText.substr(b, e - b));
  // A key of small order would accept forged signatures, and one whose
  // point is not canonically encoded is no valid key: both count as damaged.
  if (key.err || key.value.size() != 32 || ed25519SmallOrderKey(key.value) || !ed25519CanonicalKey(key.value)) {
    return {{}, localizedError("повреждён ключ апдейтера")};
  }
  return key;
}

// One static object, so that callers can tell this refusal from other errors by identity; building
// a new error with the same text would break that.
const error& signatureRefused() {
  static const error refused = localizedError("подпись каталога не прошла проверку");
  return refused;
}

result<std::string> verifyEnvelope(std::string_view envelope, std::string_view keyText) {
  // Tested before parsing, to bound the work spent on unverified input. Exactly envelopeLimit
  // bytes still pass.
  if (envelope.size() > envelopeLimit) return {{}, localizedError("каталог слишком большой")};

  std::string payloadText;
  std::string signatureText;
  json::objectReader fields;
  fields.text("payload", payloadText).text("signature", signatureText);
  if (error e = fields.decodeDocument(envelope)) return {{}, localizedError("формат каталога: %w", e)};

  result<std::string> payload = decodeBase64(payloadText);
  if (payload.err) return {{}, payload.err};
  result<std::string> signature = decodeBase64(signatureText);
  if (signature.err) return {{}, signature.err};

  // Read on every call, after the envelope itself has been decoded.
  result<std::string> key = parseVerificationKey(keyText);
  if (key.err) return {{}, key.err};

  // A signature of another length gets the same refusal as a wrong one; this includes the empty
  // text that a null field leaves.
  if (signature.value.size() != 64 || !ed25519Verify(key.value, payload.value, signature.value)) {
    return {{}, signatureRefused()};
  }
  return payload;
}

result<std::string> signEnvelope(std::string_view payload, std::string_view seed32) {
  result<std::string> signature = ed25519Sign(seed32, payload);
  if (signature.err) return {{}, signature.err};
  return {json::objectWriter()
              .text("payload", encodeBase64(payload))
              .text("signature", encodeBase64(signature.value))
              .str(),
          {}};
}

}  // namespace kestrova
