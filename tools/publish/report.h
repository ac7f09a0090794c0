// --json: what a command found, as one JSON object on standard output
// instead of text. The command adds its summary fields; every problem it
// would have printed on standard error (through fail()) is gathered in
// "problems". Written once, when the command has ended:
//
//   {"schema":1,"command":"check","exit":1,"result":"failed",
//    ...the command's fields...,
//    "problems":[{"message":"...","path":"..."}]}
//
// "schema" changes only when a member changes meaning or goes away; new
// members may appear in any schema. "path" is there when the problem is
// about one file; "warnings", records with a "message" as well, only when
// there are any. Usage errors (exit 2) stay text on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"

namespace kestrova::tool {

inline constexpr int reportSchema = 1;

class runReport {
 public:
  // The report of this process's command.
  static runReport& current();

  // From here on, problems are gathered and the report is written at the end.
  void begin(std::string_view command);
  bool active() const { return active_; }

  void problem(std::string message, std::string path = {});
  void warning(std::string message);
  runReport& text(std::string_view key, std::string_view value);
  runReport& integer(std::string_view key, std::int64_t value);
  runReport& record(std::string_view key, const json::objectWriter& inner);

  // The whole object for a command that ended with `exitCode`.
  std::string str(int exitCode) const;

 private:
  struct problemEntry {
    std::string message;
    std::string path;
  };
  bool active_ = false;
  std::string command_;
  // The command's members, written after the common ones.
  std::vector<std::function<void(json::objectWriter&)>> fields_;
  std::vector<problemEntry> problems_;
  std::vector<std::string> warnings_;
};

class parsedArgs;
// A problem about the file or folder `path`: fail() of the message, or a
// problem of the JSON report that names the path. Returns exitFailure.
int failAt(const parsedArgs& args, std::string_view message, std::string_view path);
// "kestrova COMMAND: warning: message" on standard error, or a member of
// "warnings" in the JSON report.
void warn(const parsedArgs& args, std::string_view message);

// The option the commands with a JSON report take.
struct optionSpec;
extern const optionSpec jsonOption;

}  // namespace kestrova::tool
