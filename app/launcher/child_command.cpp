#include "launcher/child_command.h"

#include "text/paths.h"

namespace kestrova {

std::string quoteArgument(std::string_view argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes then \" : n literal backslashes and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing quote stays one.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string childCommandLine(std::string_view executable, std::string_view parentFolder) {
  return quoteArgument(executable) + " " + launcherChildFlag + " " + quoteArgument(parentFolder);
}

std::optional<std::string> childFolder(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != launcherChildFlag || !isAbsolutePath(args[2])) return std::nullopt;
  return args[2];
}

}  // namespace kestrova
