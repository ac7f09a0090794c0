// Starting the game and watching it: the direct start (with the elevated
// start through the shell when the game demands it), the two ways of waiting
// for it, and the watcher thread that reports its exit to the window.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <mutex>
#include <string>

#include "launcher/game_launch.h"

namespace kestrova {

// The system calls a start goes through. Tests replace them to reach the
// elevated start, which needs a game that demands elevation.
struct startCalls {
  decltype(&CreateProcessW) createProcess = &CreateProcessW;
  decltype(&ShellExecuteExW) shellExecuteEx = &ShellExecuteExW;
};

// Starts `executable` without arguments from its own folder, its standard
// handles on the null device. A game that demands elevation (740) is started
// again through the shell's "runas"; a declined prompt comes back as 1223.
// The wait operation blocks until the game has ended.
result<waitOperation> startGame(HWND owner, const std::string& executable, const startCalls& calls = {});

// Where the watcher leaves its notice: the window's slot, its lock and the
// window that is told with WM_APP+3. The slot and the lock must outlive the
// watcher (the window record lives as long as the process).
struct noticeSlot {
  std::mutex* lock = nullptr;
  std::string* notice = nullptr;
  HWND window = nullptr;
};

inline constexpr UINT gameExitedMessage = WM_APP + 3;

// Starts the watcher thread of one launch. Fails only when no thread could
// be made; nothing is then reported for this launch.
error startGameWatcher(waitOperation wait, std::chrono::steady_clock::time_point launched, std::string language,
                       std::string executable, noticeSlot slot);

}  // namespace kestrova
