// kestrova: the operators' tool for keys, signed catalogs and releases.
#include "options.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = kestrova::platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  return kestrova::tool::runTool(args);
}
