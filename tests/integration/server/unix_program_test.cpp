// Starting the Unix helpers (the HTTPS test server program, shell commands)
// from a Windows test under Wine must not take handles away from the rest of
// the process: a WinHTTP worker whose socket wait event was closed fails
// every later request with "not a socket", and a test server whose control
// connection was closed ends and refuses every connection after it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace kestrova::test {
namespace {

TEST(UnixPrograms, StartingOneLeavesTheHandlesOfOthersAlone) {
  if (!underWine()) GTEST_SKIP() << "Unix programs start from Windows tests under Wine only";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A Windows program first: its thread and process handles, once closed,
    // are the values its start left behind on the stack, and the next
    // handles made take those values again.
    ASSERT_FALSE(startUnixProgram("\"" + programPath("guard_holder") + "\""));
    std::vector<HANDLE> events;
    for (int i = 0; i < 8; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_FALSE(startUnixProgram("/bin/true"));
    for (HANDLE h : events) {
      DWORD flags = 0;
      EXPECT_TRUE(GetHandleInformation(h, &flags)) << "handle " << h << " was closed by the start";
      EXPECT_TRUE(SetEvent(h)) << "handle " << h << " is no longer the event";
      CloseHandle(h);
    }
  }
}

}  // namespace
}  // namespace kestrova::test
#endif
