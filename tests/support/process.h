// Child processes for tests: start a helper program, learn its id, kill it,
// wait for it. Standard streams go to the null device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "language/error.h"

namespace kestrova::test {

class childProcess {
 public:
  childProcess() = default;
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  // A child still running is killed and waited for.
  ~childProcess();

  // Starts `program` with `args`; `workingFolder` empty keeps ours.
  static result<childProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workingFolder = {});

  std::uint32_t pid() const { return pid_; }
  bool started() const { return pid_ != 0; }
  // Ends the child at once (TerminateProcess / SIGKILL) without waiting.
  void kill();
  // Waits for the end; the exit code, or -1 when it cannot be had.
  int wait();

 private:
  std::uint32_t pid_ = 0;
  void* handle_ = nullptr;  // the process handle on Windows
  bool waited_ = false;
};

// The arguments of this program in UTF-8, without the program name (on
// Windows read from the wide command line; argv there is in the ANSI code
// page).
std::vector<std::string> programArguments(int argc, char** argv);

// A helper program built from tests/programs, beside the running test.
std::string programPath(std::string_view name);

#ifdef _WIN32
// Starts a Unix program from a Windows test under Wine (which hands it to
// Linux at once, without a wait or an exit status); `commandLine` names it
// by its Unix or Windows path. Wine's CreateProcessW gives back no process
// handle for such a program, and its thread handle field is then whatever
// value its stack held: often a live handle of some other thread of ours
// (a socket's wait event, a control connection), which a CloseHandle would
// take away from its owner. So nothing it gives back is closed.
error startUnixProgram(const std::string& commandLine);
#endif

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace kestrova::test
