// The process snapshot while processes come and go. A process that ends
// between being listed in /proc and having its entries read is skipped; the
// failed reads of its entries must never come back as a failure of the scan
// itself (an update would stop with a bare "No such file or directory" from
// the running-game check).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kestrova {
namespace {

namespace pf = platform;

struct scanOutcome {
  int failed = 0;
  int missingSelf = 0;
  long ended = 0;
  std::string firstFailure;
};

// Snapshots taken while another thread starts and reaps short-lived
// processes as fast as it can.
scanOutcome scanWhileProcessesEnd(int scans) {
  scanOutcome out;
  std::atomic<bool> stop{false};
  std::atomic<long> ended{0};
  std::thread churn([&] {
    while (!stop) {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      if (child < 0) continue;
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      ++ended;
    }
  });
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  for (int scan = 0; scan < scans; ++scan) {
    result<std::vector<pf::processEntry>> list = pf::listProcesses();
    if (list.err) {
      if (out.failed++ == 0) out.firstFailure = list.err.message();
      continue;
    }
    bool self = false;
    for (const pf::processEntry& p : list.value) self = self || p.pid == me;
    if (!self) ++out.missingSelf;
  }
  stop = true;
  churn.join();
  out.ended = ended.load();
  return out;
}

// In a process namespace of its own (with its own /proc) the ending
// processes always have the highest ids, so they are the last entries of
// the scan, read after everything else. Needs the right to make
// namespaces; -1 when it is missing.
int scanInPrivateNamespace(int scans) {
  pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(100);
    pid_t first = ::fork();
    if (first < 0) ::_exit(100);
    if (first == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(100);
      }
      scanOutcome r = scanWhileProcessesEnd(scans);
      if (r.failed) std::fprintf(stderr, "%d of %d scans failed, first: %s\n", r.failed, scans, r.firstFailure.c_str());
      if (r.missingSelf) std::fprintf(stderr, "%d scans missed the scanning process\n", r.missingSelf);
      ::_exit(r.ended > 0 && !r.failed && !r.missingSelf ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 101);
  }
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 101;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST(processSnapshot, processesEndingDuringTheScanAreSkipped) {
  const int isolated = scanInPrivateNamespace(3000);
  if (isolated >= 0) {
    EXPECT_EQ(isolated, 0) << "scans in a process namespace of their own failed (see above)";
    return;
  }
  std::printf("[ note     ] no private process namespace here: scanning among the machine's processes\n");
  scanOutcome r = scanWhileProcessesEnd(400);
  EXPECT_GT(r.ended, 0);
  EXPECT_EQ(r.failed, 0) << "first failure: " << r.firstFailure;
  EXPECT_EQ(r.missingSelf, 0);
}

}  // namespace
}  // namespace kestrova
#endif
