// kestrova: the operators' tool for keys, signed catalogs and releases.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "platform/platform.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = kestrova::platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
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
