/*
 * Turns a folder or L2.exe path from the command line into an absolute executable path, and words
 * the refusal of a folder that is no client root.
 */
#include "client.h"

#include "console.h"
#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "text/unicode.h"
#include "language/messages.h"
#include "options.h"

namespace kestrova::tool {

result<std::string> clientExecutable(const std::string& given) {
  result<std::string> absolute = platform::fullPath(given);
  if (absolute.err) return {{}, absolute.err};
  // Just the last name decides, in any case; nothing here checks that the file exists.
  if (equalFold(baseName(absolute.value), "L2.exe")) return absolute;
  return {joinPath(absolute.value, "System-ru", "L2.exe"), {}};
}

int failFolder(const parsedArgs& args, const std::string& root, const std::string& what, const error& err) {
  std::string message = what.empty() ? errorText(args.language(), err) : what + errorText(args.language(), err);
  // Other errors get no list, since missing parts would not explain them.
  if (is(err, errNotClientRoot)) {
    std::string missing;
    for (const std::string& part : missingClientParts(root)) missing += (missing.empty() ? "" : ", ") + part;
    if (!missing.empty()) message += "\nmissing in " + root + ": " + missing;
  }
  return fail(args, message);
}

}  // namespace kestrova::tool
