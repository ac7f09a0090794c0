// libgcrypt's one-time set-up. initCrypto runs once, before any thread uses
// the library; every SHA-256 and Ed25519 function calls it.
#pragma once

namespace kestrova {

void initCrypto();

}  // namespace kestrova
