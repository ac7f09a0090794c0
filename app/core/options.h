// The settings an operation works with, passed in as one value. A value made
// by default holds this build's own: the built-in updater key, launcher
// version and hosts, the system's default language and the system clock. The operators' tool and the tests make their
// own value; nothing changes a setting behind a caller's back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrova {

struct options {
  options();

  // The updater verification key in its text form (64 hexadecimal digits,
  // surrounding white space allowed).
  std::string verificationKey;
  // The system default language id; its primary language chooses the
  // catalog profile.
  std::function<std::uint16_t()> systemLanguage;
  // The running launcher's version text, which a newer release must exceed.
  std::string launcherVersion;
  // The website's and the CDN's base addresses, each ending in "/".
  std::string websiteBase;
  std::string cdnBase;
  // The clock transaction archives are named from.
  std::function<std::chrono::system_clock::time_point()> clock;
};

}  // namespace kestrova
