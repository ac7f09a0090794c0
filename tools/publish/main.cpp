// kestrova: the operators' tool for keys, signed catalogs and releases.
#include <string>
#include <vector>

#include "options.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "windows/platform_wide.h"
#endif

namespace {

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

int main(int argc, char** argv) { return kestrova::tool::runTool(arguments(argc, argv)); }
