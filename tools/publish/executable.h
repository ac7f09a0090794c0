// What a launcher build must be before it is released: a Windows x64 GUI
// program whose version block carries the version it is released under.
// Read from the bytes alone, with every offset checked against their size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "language/error.h"

namespace kestrova::tool {

struct windowsExecutable {
  std::uint16_t machine = 0;    // IMAGE_FILE_HEADER.Machine (0x8664: x64)
  std::uint16_t subsystem = 0;  // IMAGE_OPTIONAL_HEADER.Subsystem (2: GUI)
  bool library = false;         // IMAGE_FILE_DLL
  std::string fileVersion;      // VS_FIXEDFILEINFO's file version, "a.b.c.d"; empty without a version block
  std::string settingsRecord;   // the deployment settings record's text; empty without one
};

// The deployment settings a launcher build carries, from its record.
struct buildSettings {
  std::string siteHost, cdnHost, clientPage, updaterKey;
  bool localTestBuild = false;
};
// Fails when the record is not one of this tree's (or a value is missing).
result<buildSettings> parseBuildSettings(std::string_view record);

// Fails when the bytes are not a PE image at all.
result<windowsExecutable> readWindowsExecutable(std::string_view bytes);

// Whether the build may be released as `version`: an x64 GUI program (not a
// library) whose version block says `version`. The error says what it is
// instead.
error checkLauncherBuild(std::string_view bytes, const std::string& version);

// Whether two builds are the same program apart from an Authenticode
// signature: equal once each loses its certificate table (which a signer
// appends at the end, after padding the image to 8 bytes with zeros) and
// the two header fields a signer sets, the image checksum and the
// certificate table's directory entry. Signing twice never gives the same
// bytes (signing and time-stamp times differ), so this is how a signed
// release is recognised again.
bool sameBuildUnsigned(std::string_view a, std::string_view b);
// Whether the bytes are a PE image that carries a certificate table.
bool hasAuthenticodeSignature(std::string_view bytes);

}  // namespace kestrova::tool
