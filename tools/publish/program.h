// Runs another program of the operator's machine directly, with an argument
// vector and never through a shell, so that no path or option text can
// change what runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "language/error.h"

namespace kestrova::tool {

struct programResult {
  int exitCode = -1;   // the program's exit status; -1 when a signal ended it
  std::string output;  // its standard output and error together, at most 64 KiB
};

// Runs argv[0] (looked up on PATH) with the arguments argv[1..], standard
// input from the null device. When `secret` is given, the program reads it
// from file descriptor 3 (a pipe: the text is never on disk or on the
// command line). Fails when the program cannot be started at all.
result<programResult> runProgram(const std::vector<std::string>& argv, const std::string& workFolder,
                                 const std::string_view* secret = nullptr);

}  // namespace kestrova::tool
