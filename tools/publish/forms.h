// The optional forms of a published file: its compressed object and its
// deltas, encoded with zstd, and the check that decodes an object back as a
// launcher would (one frame, its content size in the header, the window
// within the catalog's limit, the bytes and digest of the file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "language/error.h"

namespace kestrova::tool {

// Whether this build of the tool has the zstd encoder (Debian's libzstd,
// natively); without it publish makes whole objects only. The decoder is
// the launcher's own, in every build.
bool encoderAvailable();

// The level every form is encoded with.
inline constexpr int formLevel = 19;

// An object written under a hidden temporary name in the objects folder,
// flushed to disk, with the digest and size of its bytes. The caller renames
// it into place or removes it.
struct encodedObject {
  std::string temp;
  std::string sha256;
  std::int64_t size = 0;
};

// The compressed form of the file at `source`, which must have `size` bytes
// with the digest `sha256` (read again here: a file changed since it was
// hashed fails). Window log compressedWindowLog.
result<encodedObject> writeCompressed(const std::string& source, std::int64_t size, const std::string& sha256,
                                      const std::string& objects);

// A delta of the file at `source` (checked as above) against `base`, the
// content of the base file, used as the reference prefix. Both at most
// deltaFileLimit bytes. For files of 1 MiB or more a quick encoding first
// tells whether the base helps at all (a file rewritten whole, packed data):
// when it saves less than a tenth against the file encoded alone, no delta
// is made and the result has no temporary file.
result<encodedObject> writeDelta(std::string_view base, const std::string& source, std::int64_t size,
                                 const std::string& sha256, const std::string& objects);

// Reads a file of at most `limit` bytes whole and checks its digest: the
// base of a delta. A larger file, or one with another digest, fails.
result<std::string> readVerified(const std::string& path, std::int64_t limit, const std::string& sha256);

// Decodes the object at `object` as a launcher does, with `base` as the
// reference prefix when `delta` is set, under the window limit of its kind,
// and says what is wrong: empty when it decodes to exactly `size` bytes with
// the digest `sha256`.
std::string decodingProblem(const std::string& object, bool delta, std::string_view base, std::int64_t size,
                            const std::string& sha256);

// What check finds of the forms of a catalog in the update folder `folder`:
// every compressed object and every delta whose base is in the store is
// decoded; one problem text per object that is missing, has the wrong size
// or digest, or decodes to other bytes. `contentProblem` judges an object's
// size and digest (empty when right).
struct formsChecked {
  std::size_t compressed = 0;
  std::size_t deltas = 0;
  std::size_t decoded = 0;
  std::size_t withoutBase = 0;
  std::vector<std::string> problems;
};
formsChecked checkForms(const updateManifest& catalog, const std::string& folder,
                        const std::function<std::string(const std::string&, std::int64_t, const std::string&)>&
                            contentProblem,
                        const std::function<void(const std::string&)>& progress);

}  // namespace kestrova::tool
