// A content object whose bytes did not have the digest the catalog names,
// and where they came from. The launcher shows the localized text alone;
// the operators' tool also names the server that sent the bytes and both
// digests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "language/messages.h"

namespace kestrova {

class objectMismatchValue final : public updaterError {
 public:
  objectMismatchValue(const updaterError& localized, std::string url, bool fromCdn, std::string expected,
                      std::string received)
      : updaterError(localized), url_(std::move(url)), fromCdn_(fromCdn), expected_(std::move(expected)),
        received_(std::move(received)) {}
  // The address the bytes were fetched from, and whether it is the CDN's.
  const std::string& url() const { return url_; }
  bool fromCdn() const { return fromCdn_; }
  // The digest named for the object, and that of the bytes received.
  const std::string& expected() const { return expected_; }
  const std::string& received() const { return received_; }

 private:
  std::string url_;
  bool fromCdn_;
  std::string expected_;
  std::string received_;
};

// "неверный SHA-256: NAME" ("SHA-256 mismatch: NAME"), carrying the rest.
inline error objectMismatch(const std::string& name, std::string url, bool fromCdn, std::string expected,
                            std::string received) {
  error localized = localizedError("неверный SHA-256: %s", name);
  return error(std::make_shared<objectMismatchValue>(*as<updaterError>(localized), std::move(url), fromCdn,
                                                     std::move(expected), std::move(received)));
}

}  // namespace kestrova
