/*
 * Starts helper programs and tracks each one until its exit is collected, with Windows and POSIX
 * branches behind the same calls. A successful start fills in the process id, and on Windows the
 * process handle, which kill and wait then use. The waited flag records that the exit was
 * collected, so later kills and the destructor leave that id alone. The remaining functions find
 * helper programs, read arguments and poll for conditions.
 */
#include "support/process.h"

#include <cerrno>
#include <thread>

#include "text/paths.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "launcher/child_command.h"
#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kestrova::test {
childProcess::childProcess(childProcess&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), waited_(other.waited_) {
  // A zero id and null handle make the moved-from object's destructor do nothing, so the child and
  // its handle have one owner.
  other.pid_ = 0;
  other.handle_ = nullptr;
}

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    // Ends and collects the child held so far before taking over the other one. The
    // self-assignment test above keeps an object from killing its own child here.
    this->~childProcess();
    pid_ = other.pid_;
    handle_ = other.handle_;
    waited_ = other.waited_;
    other.pid_ = 0;
    other.handle_ = nullptr;
  }
  return *this;
}

childProcess::~childProcess() {
  // The kill must come first: wait has no timeout and would otherwise block until the child ended
  // by itself.
  if (pid_ != 0 && !waited_) {
    kill();
    wait();
  }
#ifdef _WIN32
  if (handle_ != nullptr) CloseHandle(handle_);
#endif
  handle_ = nullptr;
  pid_ = 0;
}

result<childProcess> childProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& workingFolder) {
  childProcess child;
#ifdef _WIN32
  std::string quoted = quoteArgument(program);
  for (const std::string& a : args) quoted += " " + quoteArgument(a);
  // CreateProcessW may modify its command line, so it gets this writable buffer. The quoted
  // program comes first because the child reads it as its own argument zero.
  std::wstring line = wide(quoted);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  std::wstring folder = wide(workingFolder);
  BOOL ok = CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           workingFolder.empty() ? nullptr : folder.c_str(), &si, &pi);
  // The error is read before CloseHandle, which could overwrite the thread's last error.
  error failure = ok ? error{} : lastWindowsError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return {{}, failure};
  CloseHandle(pi.hThread);
  child.pid_ = pi.dwProcessId;
  child.handle_ = pi.hProcess;
#else
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers refer into the strings of argvText, which must stay alive and unchanged until
  // posix_spawn returns. The null entry ends the list.
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return {{}, systemError(rc, "posix_spawn failed")};
  child.pid_ = static_cast<std::uint32_t>(pid);
#endif
  return {std::move(child), {}};
}

void childProcess::kill() {
  // Once a POSIX child has been collected, the system may give its id to another process, which a
  // late signal would hit.
  if (pid_ == 0 || waited_) return;
#ifdef _WIN32
  TerminateProcess(handle_, 1);
#else
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
}

int childProcess::wait() {
  if (pid_ == 0) return -1;
#ifdef _WIN32
  if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) return -1;
  waited_ = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_, &code)) return -1;
  return static_cast<int>(code);
#else
  // Only the first POSIX wait can yield the exit code; a repeated call gives -1. The Windows
  // branch can be asked again while the handle is open.
  if (waited_) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps to 128 plus the signal number, as shells report it: a child ended by
  // SIGKILL gives 128 + 9 = 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
#endif
}

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> out = platform::programArguments(argc, argv);
  // Erasing from an empty vector is undefined, hence the test before dropping the program name.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

std::string programPath(std::string_view name) {
  result<std::string> self = platform::executablePath();
  std::string file(name);
#ifdef _WIN32
  file += ".exe";
#endif
  return joinPath(parentDir(self.value), file);
}

#ifdef _WIN32
error startUnixProgram(const std::string& commandLine) {
  std::wstring line = wide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return lastWindowsError();
  }
  // A Windows program has real handles to give back; a Unix one none.
  if (pi.hProcess != nullptr) {
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  return {};
}
#endif

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// last sleep may overrun the limit slightly, but the condition then gets one more test.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrova::test
