// Authenticode signatures on launcher builds, made and checked with
// osslsigncode. The signed executable is what gets published and described
// by the signed release record, so the record names exactly the bytes that
// players download.
#pragma once

#include <cstddef>
#include <string>

#include "language/error.h"
#include "passphrase.h"

namespace kestrova::tool {

struct authenticodeOptions {
  std::string pkcs12;         // certificate and private key; empty: no Authenticode
  passphraseSource password;  // the PKCS#12 password: its file, or the terminal
  std::string timestampURL;   // optional RFC 3161 time-stamping service (http or https)
  std::string caFile;         // optional CA bundle the signature is checked against
};

// Signs the executable at `exePath` in a private temporary folder, checks
// the signature with "osslsigncode verify" and returns the signed bytes (at
// most limit + 1 of them, so the caller can refuse an oversized result).
result<std::string> authenticodeSign(const authenticodeOptions& options, const std::string& exePath,
                                     std::size_t limit);

// Checks the Authenticode signature of the executable at `exePath` with
// "osslsigncode verify" (against options.caFile when given), run in
// `workFolder`.
error authenticodeVerify(const authenticodeOptions& options, const std::string& exePath, const std::string& workFolder);

}  // namespace kestrova::tool
