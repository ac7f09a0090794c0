// The signed envelope around every document from the update server, and the
// strict base64 and hexadecimal codecs it uses.
#pragma once

#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova {

// Strict standard base64 (RFC 4648, "=" padding required); CR and LF are
// skipped, anything else outside the alphabet is an error.
result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);
// Hexadecimal (either letter case); odd length or other characters fail.
result<std::string> decodeHex(std::string_view text);

inline constexpr std::size_t envelopeLimit = 4194304;

// A verification key in its text form: surrounding white space trimmed,
// then exactly 32 bytes of hexadecimal that encode a usable Ed25519 point
// (not of small order, canonically encoded). Otherwise the damaged-key error.
result<std::string> parseVerificationKey(std::string_view keyText);

// Verifies with a key in its text form (64 hex digits, surrounding white
// space trimmed): the launcher's built-in key, or the one the operators'
// tool is given; returns the payload bytes.
result<std::string> verifyEnvelope(std::string_view envelope, std::string_view keyText);
// The refusal of a well-formed envelope whose signature does not verify
// with the key, recognised by identity ("catalog signature verification
// failed").
const error& signatureRefused();

// Wraps a payload into an envelope signed with the 32-byte seed (the tool's side).
result<std::string> signEnvelope(std::string_view payload, std::string_view seed32);

}  // namespace kestrova
