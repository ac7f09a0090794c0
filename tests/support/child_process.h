// Running helper programs from tests/programs and collecting their output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

struct childOutcome {
  bool started = false;
  unsigned long startError = 0;  // when not started: GetLastError() or errno
  bool killed = false;   // ended by a signal, or by TerminateProcess with code 77
  int exitCode = -1;     // when not killed
  std::string output;    // standard output, "\r" removed
};

// The path of a helper program built beside the running test program.
std::string helperProgram(std::string_view name);

// Runs `program` with `args` (UTF-8) and waits for it to end.
childOutcome runChild(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrova::test
