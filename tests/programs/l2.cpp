// l2: a stand-in for the game client, for launch and detection tests.
//
// Copy it to <client>/System-ru/L2.exe (natively: .../System-ru/L2.exe as
// well). When started it
//   1. appends one line to "l2-started.txt" in its own folder: its working
//      folder, then each argument, separated by TAB characters, ending in
//      LF (UTF-8);
//   2. reads "l2-behaviour.txt" from its own folder if present, a line such
//      as "sleep=3000 exit=0" (milliseconds to stay running, the exit code;
//      both optional, defaults 0 and 0; exit may be 0x-hexadecimal);
//   3. sleeps that long and exits with that code.
// A missing or unreadable behaviour file means the defaults.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "text/paths.h"
#include "platform/platform.h"
#include "support/process.h"

namespace {

using namespace kestrova;

std::string readSmall(const std::string& path) {
  result<platform::file> f = platform::openRead(path);
  if (f.err) return {};
  platform::fileReader in(f.value);
  return readAll(in, 4096).value;
}

unsigned long long number(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key + "=");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  result<std::string> self = platform::executablePath();
  std::string folder = self.err ? platform::currentDirectory() : parentDir(self.value);

  std::string line = platform::currentDirectory();
  for (const std::string& a : test::programArguments(argc, argv)) line += "\t" + a;
  line += "\n";
  if (result<platform::file> log = platform::openAppend(joinPath(folder, "l2-started.txt")); !log.err) {
    log.value.write(line.data(), line.size());
    log.value.close();
  }

  std::string behaviour = readSmall(joinPath(folder, "l2-behaviour.txt"));
  unsigned long long sleepMs = number(behaviour, "sleep");
  auto code = static_cast<std::uint32_t>(number(behaviour, "exit"));
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return static_cast<int>(code);
}
