// The hand-over to a newer launcher at start, Windows side: the parent starts
// the staged build in child mode and waits for its confirmation; the child
// confirms and waits for the parent's go-ahead.
#pragma once

#include <chrono>
#include <string>

namespace kestrova {

// Parent, normal mode, before any window: true when a newer launcher has
// taken over and this process must end at once.
bool launchNewer(const std::string& exeFolder);

// Child mode, after the window is created and before it is shown: true only
// when the parent's go-ahead byte arrived. Silent on every failure.
bool confirmLauncher();

// A prepared child start: the executable, the whole command line and the
// working folder (UTF-8).
struct childCommand {
  std::string executable;
  std::string commandLine;
  std::string workingFolder;
};

// Starts the child with the two handshake pipes and true on a confirmed
// hand-over within `limit`. On every failure the child is killed and waited for.
bool startLauncher(const childCommand& command, std::chrono::milliseconds limit);

}  // namespace kestrova
