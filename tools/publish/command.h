// The kestrova tool's commands. Each command file registers itself with
// KESTROVA_COMMAND; main.cpp dispatches on the first argument.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrova::tool {

// Exit codes shared by every command.
inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

using commandFunc = std::function<int(const std::vector<std::string>& args)>;

struct command {
  std::string name;
  std::string usage;  // one line, shown by "kestrova help"
  commandFunc run;
};

std::vector<command>& commands();

struct registrar {
  registrar(std::string name, std::string usage, commandFunc run) {
    commands().push_back({std::move(name), std::move(usage), std::move(run)});
  }
};

}  // namespace kestrova::tool

#define KESTROVA_CONCAT2(a, b) a##b
#define KESTROVA_CONCAT(a, b) KESTROVA_CONCAT2(a, b)
#define KESTROVA_COMMAND(name, usage, fn) \
  static ::kestrova::tool::registrar KESTROVA_CONCAT(kestrovaCommand, __LINE__)(name, usage, fn)
