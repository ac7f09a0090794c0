/*
 * Works out client paths and the free-space verdict from strings and numbers alone.
 */
#include "core/client_rules.h"

#include "language/messages.h"
#include "text/paths.h"
#include "text/unicode.h"

namespace kestrova {
namespace {

constexpr std::uint64_t mebibyte = 1048576;

}  // namespace

std::string full(const std::string& root, std::string_view managedPath) {
  std::string relative(managedPath);
  for (char& c : relative) {
    if (c == '/') c = pathSeparator;
  }
  return joinPath(root, relative);
}

std::string clientRootOf(const std::string& executablePath) { return parentDir(parentDir(executablePath)); }

bool isGameExecutable(const std::string& executablePath) {
  // Only the file name and its immediate parent folder count; the root above them is not examined.
  if (!equalFold(baseName(executablePath), gameExecutable)) return false;
  std::string folderName = baseName(parentDir(executablePath));
  for (const char* folder : systemFolders) {
    if (equalFold(folderName, folder)) return true;
  }
  return false;
}

error spaceFor(std::uint64_t available, std::uint64_t needed) {
  if (available >= needed) return {};
  // Rounds up by testing the remainder, which cannot overflow as adding to needed first could.
  // 1048577 bytes gives 1 + 1 = 2.
  std::uint64_t mib = needed / mebibyte + (needed % mebibyte != 0 ? 1 : 0);
  return localizedError("недостаточно места: нужно свободно минимум %d МБ", mib);
}

}  // namespace kestrova
