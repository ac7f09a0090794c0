// Helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// An input seen as text.
inline std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An envelope around `payload` signed with the build's test key, so that it
// verifies against the built-in key of the fuzz build. Aborts when the key
// file cannot be read: a target that never gets past the signature would
// fuzz nothing.
std::string signedEnvelope(std::string_view payload);

// The payload text of an envelope, read without verifying it (empty when the
// envelope does not decode).
std::string unverifiedPayload(std::string_view envelope);

// A property that must hold; a violation is reported as a crash, with the input
// kept by libFuzzer.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace kestrova::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::kestrova::fuzz::violated(#cond, __FILE__, __LINE__))
