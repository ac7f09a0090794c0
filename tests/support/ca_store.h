// Trusting a test CA in the Windows "Root" store of the current user, so that
// WinHTTP accepts a test server's certificate. Under Wine this changes only
// the prefix's registry. Natively every call fails: a native request is
// given the CA file in its settings instead (httpSettings::caFile).
#pragma once

#include <string>

#include "language/error.h"

namespace kestrova::test {

// Adds the certificate in `path` (PEM or DER), replacing an equal one.
error trustCertificate(const std::string& path);
// Removes the certificate in `path` from the store; absent is fine.
error untrustCertificate(const std::string& path);
// Whether the certificate in `path` is in the store.
result<bool> isCertificateTrusted(const std::string& path);

}  // namespace kestrova::test
