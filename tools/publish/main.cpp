// kestrova: the operators' tool for keys, signed catalogs and releases.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "windows/platform_wide.h"
#endif

namespace kestrova::tool {

std::vector<command>& commands() {
  static std::vector<command> all;
  return all;
}

}  // namespace kestrova::tool

namespace {

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: kestrova COMMAND [ARGS]\n\ncommands:\n");
  for (const auto& c : kestrova::tool::commands()) std::fprintf(out, "  %s\n", c.usage.c_str());
}

// The arguments as UTF-8. On Windows the narrow argv is in the ANSI code
// page and loses every character outside it (Cyrillic folder names among
// them), so the wide command line is converted instead.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArgs == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(kestrova::narrow(wideArgs[i]));
  LocalFree(wideArgs);
  return out;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  if (args.empty()) {
    printUsage(stderr);
    return kestrova::tool::exitUsage;
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    printUsage(stdout);
    return kestrova::tool::exitOk;
  }
  for (const auto& c : kestrova::tool::commands()) {
    if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fprintf(stderr, "kestrova: unknown command %s\n", args[0].c_str());
  printUsage(stderr);
  return kestrova::tool::exitUsage;
}
