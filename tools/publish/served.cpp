/*
 * Publishes a file by writing a hidden neighbour, checking it and renaming it over the target, so
 * that readers see the old content or the new.
 */
#include "served.h"

#include "core/readers.h"
#include "platform/platform.h"
#include "text/paths.h"

namespace kestrova::tool {

error publishFile(const std::string& target, reader& source, std::string_view digest) {
  const std::string temp = joinPath(parentDir(target), "." + baseName(target) + ".partial");
  (void)platform::removeFile(temp);  // left by an interrupted earlier run
  // The digest is computed as createSynced reads, so the source is not read a second time.
  hashingReader hashed(source);
  error failed = platform::createSynced(temp, hashed, 0644);
  if (!failed && !digest.empty() && hashed.hexDigest() != digest) {
    failed = newError("content changed while publishing: " + target);
  }
  if (!failed) failed = platform::renameSynced(temp, target);
  if (failed) (void)platform::removeFile(temp);
  return failed;
}

}  // namespace kestrova::tool
