/*
 * Starts a helper program, gathers what it writes to standard output and standard error through
 * one pipe, and waits for its end. The Windows and POSIX versions follow the same order: make the
 * pipe, start the child, drop the parent's write end, read until end of file, then collect the
 * exit code. Reading before waiting matters, since a child that fills the pipe would otherwise
 * block for ever.
 */
#include "support/child_process.h"

#include "text/paths.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "launcher/child_command.h"
#include "platform/windows/wide.h"
#else
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrova::test {

std::string helperProgram(std::string_view name) {
  auto self = platform::executablePath();
  // Without a known path of its own, the test looks in the current folder.
  std::string dir = self.err ? std::string(".") : parentDir(self.value);
#ifdef _WIN32
  return joinPath(dir, std::string(name) + ".exe");
#else
  return joinPath(dir, name);
#endif
}

namespace {

std::string withoutCR(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

#ifdef _WIN32

childOutcome runChild(const std::string& program, const std::vector<std::string>& args) {
  childOutcome out;
  std::string quoted = quoteArgument(program);
  for (const std::string& a : args) quoted += " " + quoteArgument(a);
  std::wstring line = wide(quoted);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    out.startError = GetLastError();
    return out;
  }
  // Only the write end may pass to the child; the read end stays with the parent.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring exe = wide(program);
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (!ok) out.startError = GetLastError();
  // The parent's copy must go before the reads, or the pipe never reports its end.
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return out;
  }
  out.started = true;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.output.append(buf, got);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // Windows reports no signal, so exit code 77 stands for a kill.
  out.killed = code == 77;
  out.exitCode = static_cast<int>(code);
  out.output = withoutCR(std::move(out.output));
  return out;
}

#else

childOutcome runChild(const std::string& program, const std::vector<std::string>& args) {
  childOutcome out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.startError = static_cast<unsigned long>(errno);
    return out;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change until execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    out.startError = static_cast<unsigned long>(errno);
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. The parent has a child by then, so it reports started with
    // exit code 127 rather than a startError.
    _exit(127);
  }
  close(fds[1]);
  out.started = true;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal leaves exitCode at -1.
  if (WIFSIGNALED(status)) {
    out.killed = true;
  } else {
    out.exitCode = WEXITSTATUS(status);
    out.killed = out.exitCode == 77;
  }
  out.output = withoutCR(std::move(out.output));
  return out;
}

#endif

}  // namespace kestrova::test
