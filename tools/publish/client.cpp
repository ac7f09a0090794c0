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
  if (absolute.err) return {{}, wrapError(given + ": " + absolute.err.message(), absolute.err)};
  if (equalFold(baseName(absolute.value), "L2.exe")) return absolute;
  // A folder that is not there is said as such; what a folder that is
  // there lacks, the launcher's own check tells.
  result<platform::entryInfo> info = platform::statEntry(absolute.value);
  if (info.err && platform::isNotFound(info.err)) return {{}, wrapError("no such folder: " + given, info.err)};
  if (!info.err && info.value.kind != platform::entryKind::directory) {
    return {{}, newError("not a folder: " + given + " (give the game folder, or its System-ru/L2.exe)")};
  }
  return {joinPath(absolute.value, "System-ru", "L2.exe"), {}};
}

std::string buttonAction(const parsedArgs& args, const std::string& root, const error& err) {
  // Launcher texts that send the player to "Check for updates", in either
  // language of the catalogue; the tool's command for it is "update".
  const std::string english = errorText("en", err);
  for (const char* sendsToTheButton : {"Select Check for updates", "check for updates to repair"}) {
    if (english.find(sendsToTheButton) == std::string::npos) continue;
    const std::string key = args.has("--pub") ? args.value("--pub") : std::string("KEY");
    return "here: kestrova update --pub " + key + " --base " + args.value("--base", "https://SITE/") + " " + root +
           " does what Check for updates does";
  }
  return {};
}

int failFolder(const parsedArgs& args, const std::string& root, const std::string& what, const error& err) {
  std::string message = what.empty() ? errorText(args.language(), err) : what + errorText(args.language(), err);
  if (is(err, errNotClientRoot)) {
    std::string missing;
    for (const std::string& part : missingClientParts(root)) missing += (missing.empty() ? "" : ", ") + part;
    if (!missing.empty()) message += "\nmissing in " + root + ": " + missing;
    message += "\nhere: give GAME_ROOT as the folder of an extracted full client (or its System-ru/L2.exe)";
  }
  if (const std::string action = buttonAction(args, root, err); !action.empty()) message += "\n" + action;
  return fail(args, message);
}

}  // namespace kestrova::tool
