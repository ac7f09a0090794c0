// Starting a program with exactly the handles it is meant to inherit.
#pragma once

#include <windows.h>

#include <string>

#include "language/error.h"
#include "platform/windows/handle.h"

namespace kestrova::win {

struct processStart {
  // The program itself: given as the application name, so it is never
  // searched for or split at spaces.
  std::wstring executable;
  // The whole command line, as CommandLineToArgvW reads it back.
  std::wstring commandLine;
  std::wstring folder;
  // The standard handles, made inheritable by the caller; the child inherits
  // these and nothing else this process has open (an explicit handle list).
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE errors = nullptr;
  // Creation flags besides EXTENDED_STARTUPINFO_PRESENT.
  DWORD flags = 0;
  // The call that starts it; tests replace it.
  decltype(&CreateProcessW) create = &CreateProcessW;
};

struct startedProcess {
  scopedHandle process;
  scopedHandle thread;
};

// Fails with the system error of the step that failed; a refused start keeps
// CreateProcessW's code (740 when the program demands elevation).
result<startedProcess> startProcess(const processStart& start);

}  // namespace kestrova::win
