// guard_holder: a second process for the folder-guard tests.
//
//   guard_holder lock ROOT READY    takes the folder lock of ROOT
//   guard_holder open FILE READY    holds FILE open for reading (sharing reads)
//   guard_holder probe FILE READY   runs the write probe on FILE once
//
// It writes the outcome into READY ("ok", or "error: " and the error text)
// and, for lock and open, then stays until it is killed (at most a minute).
#include <chrono>
#include <string>
#include <thread>

#include "core/folder_lock.h"
#include "platform/platform.h"
#include "support/process.h"

using namespace kestrova;

namespace {

void report(const std::string& readyFile, const error& e) {
  std::string text = e ? "error: " + e.message() : "ok";
  std::string temp = readyFile + ".tmp";
  result<platform::file> f = platform::createTruncate(temp, 0644);
  if (f.err) return;
  f.value.write(text.data(), text.size());
  f.value.close();
  platform::renameReplace(temp, readyFile);  // the reader never sees a part
}

void stay() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = test::programArguments(argc, argv);
  if (args.size() != 3) return 2;
  const std::string& mode = args[0];
  const std::string& target = args[1];
  const std::string& ready = args[2];
  if (mode == "lock") {
    result<folderLock> lock = lockRoot(target);
    report(ready, lock.err);
    if (lock.err) return 1;
    stay();
    return 0;
  }
  if (mode == "open") {
    result<platform::file> f = platform::openRead(target);
    report(ready, f.err);
    if (f.err) return 1;
    stay();
    return 0;
  }
  if (mode == "probe") {
    error e = checkWritableTarget(target);
    report(ready, e);
    return e ? 1 : 0;
  }
  return 2;
}
