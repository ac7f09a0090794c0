// The run-time verification key of the operators' tool and the tests.
#include <mutex>
#include <string>

#include "core/envelope.h"

namespace kestrova {
namespace {

std::mutex keyLock;
std::string& overrideKey() {
  static std::string key;
  return key;
}

}  // namespace

void setVerificationKeyOverride(std::string keyText) {
  std::lock_guard<std::mutex> hold(keyLock);
  overrideKey() = std::move(keyText);
}

std::string verificationKeyOverride() {
  std::lock_guard<std::mutex> hold(keyLock);
  return overrideKey();
}

}  // namespace kestrova
