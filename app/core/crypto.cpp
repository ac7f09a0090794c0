/*
 * Sets up libgcrypt under call_once, so callers arriving during the first call wait until it
 * finishes.
 */
#include "core/crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace kestrova {

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(GCRYPT_VERSION);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace kestrova
