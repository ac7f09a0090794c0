/*
 * Gives tests real folders on disk and Unix shell commands, on Linux or Windows and under Wine.
 * Paths are built below one temporary folder per object, and disk errors become non-fatal test
 * failures, so a test runs on after them. Links, removal under Wine and the root check go through
 * one shell runner, with paths first turned into their Unix form and quoted. An empty Unix path
 * means there is no Unix side, and the link helpers then return false.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "text/paths.h"
#include "platform/platform.h"
#include "support/process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrova::test {
namespace {

std::string systemTemp() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH + 1];
  // On success the count excludes the terminator, while a buffer that is too small yields the size
  // needed. So 0 and anything above MAX_PATH both mean the buffer holds no usable path.
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  return cleanPath(narrow(std::wstring(buffer, n)));
#else
  const char* dir = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since the folder must not depend on the current directory.
  return dir != nullptr && *dir == '/' ? cleanPath(dir) : "/tmp";
#endif
}

std::string nativeRelative(std::string_view relative) {
  std::string out(relative);
  for (char& c : out) {
    if (c == '/') c = pathSeparator;
  }
  return out;
}

// Together with the process id this keeps script names apart; being atomic, it also gives two
// threads different numbers.
std::atomic<unsigned> scriptCounter{0};

}  // namespace

bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this function, so finding it is the whole test.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'. Empty text becomes '', which is still one
      // argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string unixPath(const std::string& path) {
#ifdef _WIN32
  using convert = char*(__cdecl*)(const wchar_t*);
  auto fn = reinterpret_cast<convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // On real Windows kernel32 has no such export, and the empty result tells callers that no Unix
  // path exists.
  if (fn == nullptr) return {};
  char* unix = fn(wide(path).c_str());
  if (unix == nullptr) return {};
  std::string out = unix;
  // Wine allocates the name on the process heap, so it is copied first and then released there,
  // not with free or delete.
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
#else
  return path;
#endif
}

int runUnix(const std::string& command) {
#ifdef _WIN32
  if (!underWine()) return -1;
  // Wine starts a Unix program without waiting for it and without its exit
  // status: the script writes its status into a file that we wait for.
  std::string base = joinPath(systemTemp(), "kestrova-sh-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(scriptCounter++));
  std::string script = base + ".sh";
  std::string status = base + ".status";
  std::string unixStatus = unixPath(status);
  // The parentheses run the command in a subshell, so "exit 3" ends only that and the echo still
  // records 3. The status is written under another name and then renamed, so the polling loop
  // below never opens a half-written file.
  std::string body = "(" + command + ")\necho $? > " + shellQuote(unixStatus + ".tmp") + "\nmv " +
                     shellQuote(unixStatus + ".tmp") + " " + shellQuote(unixStatus) + "\n";
  {
    result<platform::file> f = platform::createTruncate(script);
    if (f.err) return -1;
    // The script is closed before the shell starts, so the shell reads it complete.
    if (f.value.write(body.data(), body.size()) || f.value.close()) return -1;
  }
  if (startUnixProgram("/bin/sh \"" + unixPath(script) + "\"")) {
    platform::removeFile(script);
    return -1;
  }
  int code = -1;
  // 3000 rounds of 10 ms give the command about 30 seconds; after that the result stays -1.
  for (int i = 0; i < 3000; ++i) {
    result<platform::file> f = platform::openRead(status);
    if (!f.err) {
      char buffer[16] = {};
      readResult r = f.value.read(buffer, sizeof buffer - 1);
      f.value.close();
      // atoi stops at the line feed that echo adds, so "3\n" gives 3.
      code = std::atoi(std::string(buffer, r.count).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform::removeFile(status);
  platform::removeFile(script);
  return code;
#else
  int rc = std::system(command.c_str());
  // -1 also covers a shell ended by a signal, which has no exit status to report.
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
#endif
}

bool unixRoot() {
#ifdef _WIN32
  // Static, because under Wine each check costs a script start and a wait; the answer is worked
  // out once per process.
  static const bool root = underWine() && runUnix("test \"$(id -u)\" -eq 0") == 0;
  return root;
#else
  return ::geteuid() == 0;
#endif
}

tempDir::tempDir(std::string_view name) {
  result<std::string> dir = platform::makeTempDir(systemTemp(), "kestrova-" + std::string(name) + "-");
  if (dir.err) {
    ADD_FAILURE() << "cannot make a temporary folder: " << dir.err.message();
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = dir.value;
}

tempDir::~tempDir() {
  if (path_.empty()) return;
  if (underWine()) {
    std::string unix = unixPath(path_);
    // The "--" ends the options, so a path starting with a dash is not read as one. Both outcomes
    // return, so removeAll below is not reached under Wine.
    if (!unix.empty() && runUnix("rm -rf -- " + shellQuote(unix)) == 0) return;
    ADD_FAILURE() << "cannot remove " << path_ << " from the Unix side";
    return;
  }
  if (error e = platform::removeAll(path_)) {
    // Folders a test made unreadable are opened up once and tried again.
    runUnix("chmod -R u+rwx " + shellQuote(path_) + " 2>/dev/null");
    if (error again = platform::removeAll(path_)) ADD_FAILURE() << "cannot remove " << path_ << ": " << again.message();
  }
}

std::string tempDir::at(std::string_view relative) const { return joinPath(path_, nativeRelative(relative)); }

void tempDir::write(std::string_view relative, std::string_view content) const {
  std::string p = at(relative);
  if (error e = platform::makeDirAll(parentDir(p))) {
    ADD_FAILURE() << "cannot make the folder of " << p << ": " << e.message();
    return;
  }
  result<platform::file> f = platform::createTruncate(p, 0644);
  if (f.err) {
    ADD_FAILURE() << "cannot create " << p << ": " << f.err.message();
    return;
  }
  if (error e = f.value.write(content.data(), content.size())) ADD_FAILURE() << "cannot write " << p << ": " << e.message();
  // Closing is tried even after a failed write, so one call can record two failures.
  if (error e = f.value.close()) ADD_FAILURE() << "cannot close " << p << ": " << e.message();
}

std::string tempDir::read(std::string_view relative) const {
  std::string p = at(relative);
  result<platform::file> f = platform::openRead(p);
  if (f.err) {
    ADD_FAILURE() << "cannot open " << p << ": " << f.err.message();
    // An empty file gives the same empty string; only the recorded failure tells the two apart.
    return {};
  }
  platform::fileReader in(f.value);
  result<std::string> data = readAll(in, 1 << 30);
  if (data.err) ADD_FAILURE() << "cannot read " << p << ": " << data.err.message();
  return data.value;
}

void tempDir::mkdir(std::string_view relative) const {
  std::string p = at(relative);
  if (error e = platform::makeDirAll(p)) ADD_FAILURE() << "cannot make " << p << ": " << e.message();
}

// Any error from the lookup counts as absent, not just a missing entry.
bool tempDir::exists(std::string_view relative) const { return !platform::lstatEntry(at(relative)).err; }

bool tempDir::link(std::string_view relative, const std::string& target) const {
  std::string p = at(relative);
  std::string unixLink = unixPath(p);
  std::string unixTarget = unixPath(target);
  // No failure is recorded here, so a test can skip itself on false; a failing ln below does
  // record one.
  if (unixLink.empty() || unixTarget.empty()) return false;
  if (error e = platform::makeDirAll(parentDir(p))) {
    ADD_FAILURE() << "cannot make the folder of " << p << ": " << e.message();
    return false;
  }
  int rc = runUnix("ln -s -- " + shellQuote(unixTarget) + " " + shellQuote(unixLink));
  if (rc != 0) ADD_FAILURE() << "ln -s failed for " << p;
  return rc == 0;
}

// Unlike tempDir::link, this creates no parent folder and records no failure, so the caller must
// check the result.
bool makeLink(const std::string& path, const std::string& target) {
  std::string unixLink = unixPath(path);
  std::string unixTarget = unixPath(target);
  if (unixLink.empty() || unixTarget.empty()) return false;
  return runUnix("ln -s -- " + shellQuote(unixTarget) + " " + shellQuote(unixLink)) == 0;
}

bool unixRemove(const std::string& path) {
  std::string unixName = unixPath(path);
  if (unixName.empty()) return false;
  // With -f a missing entry still counts as success; without -r a real folder is refused and gives
  // false.
  return runUnix("rm -f -- " + shellQuote(unixName)) == 0;
}

bool makeReadOnly(const std::string& path) {
#ifdef _WIN32
  // This replaces the whole attribute set, so a hidden flag, for example, is lost.
  return SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
  // Execute bits go too: 0755 becomes 0444.
  return ::chmod(path.c_str(), 0444) == 0;
#endif
}

bool tempDir::hardLink(std::string_view relative, const std::string& target) const {
  std::string p = at(relative);
  // The folder first: Wine names no Unix path below a folder that is missing.
  if (error e = platform::makeDirAll(parentDir(p))) {
    ADD_FAILURE() << "cannot make the folder of " << p << ": " << e.message();
    return false;
  }
  std::string unixLink = unixPath(p);
  std::string unixTarget = unixPath(target);
  if (unixLink.empty() || unixTarget.empty()) return false;
  int rc = runUnix("ln -- " + shellQuote(unixTarget) + " " + shellQuote(unixLink));
  if (rc != 0) ADD_FAILURE() << "ln failed for " << p;
  return rc == 0;
}

void makeClientRoot(const std::string& root) {
  if (error e = platform::makeDirAll(root)) {
    ADD_FAILURE() << "cannot make " << root << ": " << e.message();
    // Without the root nothing below could succeed, so only this error ends the function; later
    // ones are recorded and the loops go on.
    return;
  }
  for (const char* folder : {"System-ru", "System-eu"}) {
    std::string dir = joinPath(root, folder);
    if (error e = platform::makeDirAll(dir)) ADD_FAILURE() << "cannot make " << dir << ": " << e.message();
    for (const char* name : {"Core.dll", "steam_api.dll"}) {
      std::string p = joinPath(dir, name);
      result<platform::file> f = platform::createTruncate(p, 0644);
      if (f.err) {
        ADD_FAILURE() << "cannot create " << p << ": " << f.err.message();
        continue;
      }
      // The content depends on the file name alone, so Core.dll is identical in both System
      // folders.
      std::string content = std::string("base client file ") + name;
      if (error e = f.value.write(content.data(), content.size())) ADD_FAILURE() << e.message();
      if (error e = f.value.close()) ADD_FAILURE() << e.message();
    }
  }
  for (const char* folder : {"Maps", "Animations", "SysTextures", "Sounds"}) {
    std::string dir = joinPath(root, folder);
    if (error e = platform::makeDirAll(dir)) ADD_FAILURE() << "cannot make " << dir << ": " << e.message();
  }
}

}  // namespace kestrova::test
