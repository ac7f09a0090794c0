// Runs one update of a client folder and, when told to, ends itself
// abruptly just before its N-th mutating file-system step, the way a crash
// or a power cut would stop it.
//
//   crash_child ROOT UPDATE_BASE CDN_BASE KEY_TEXT CA_FILE KILL_AT
//
// CDN_BASE and CA_FILE may be "-". KILL_AT 0 runs to the end and lists each
// step as "step N OPERATION PATH". The last line of output is "steps N"
// (mutating steps seen) and, when the run failed, the lines before it are
// "error: TEXT". Exit code: 0 when the run succeeded,
// 1 when it failed, 2 on bad arguments, killed otherwise.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/envelope.h"
#include "platform/http.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/context.h"
#include "language/messages.h"
#include "update/run.h"
#include "update/server.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on

#include <vector>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

std::atomic<long> steps{0};
long killAt = 0;

[[noreturn]] void dieNow() {
  std::fflush(stdout);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 77);
#else
  kill(getpid(), SIGKILL);
#endif
  std::_Exit(77);
}

}  // namespace

int main(int argc, char** rawArgv) {
  const std::vector<std::string> argv = kestrova::platform::programArguments(argc, rawArgv);
  if (argv.size() != 7) {
    std::fprintf(stderr, "usage: crash_child ROOT UPDATE_BASE CDN_BASE KEY_TEXT CA_FILE KILL_AT\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string updateBase = argv[2];
  const std::string cdnBase = argv[3];
  const std::string key = argv[4];
  const std::string caFile = argv[5];
  killAt = std::strtol(argv[6].c_str(), nullptr, 10);

  kestrova::options opts;
  opts.verificationKey = key;
  if (caFile != "-") opts.http.caFile = caFile;
  constexpr std::string_view updateFolder = "downloads/duskmoore-update/";
  std::string site = updateBase;
  if (site.ends_with(updateFolder)) site.resize(site.size() - updateFolder.size());
  kestrova::setEndpoints(opts, site, cdnBase == "-" ? std::string() : cdnBase);

  opts.faults = [](const char* operation, const std::string& path) {
    long n = ++steps;
    if (killAt > 0 && n == killAt) dieNow();
    if (killAt == 0) std::printf("step %ld %s %s\n", n, operation, path.c_str());
  };

  kestrova::error result = kestrova::updateClient(kestrova::context::background(), updateBase,
                                                  kestrova::joinPath(root, "System-ru", "L2.exe"), opts);
  if (result) std::printf("error: %s\n", kestrova::errorText("en", result).c_str());
  std::printf("steps %ld\n", steps.load());
  return result ? 1 : 0;
}
