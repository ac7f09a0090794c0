/*
 * Runs another program to its end and returns its exit code with the start of its output. Outside
 * Windows, runProgram lists the child's descriptor changes in fileActions, spawns it, waits, and
 * reads the output back from output.txt in workFolder before deleting it. Calls running at once
 * therefore need different folders. An optional secret reaches the child through a pipe on
 * descriptor 3; on Windows the call only returns an error.
 */
#include "program.h"

#include "text/paths.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace kestrova::tool {

#ifdef _WIN32

result<programResult> runProgram(const std::vector<std::string>&, const std::string&, const std::string_view*) {
  return {{}, newError("running other programs is supported by the Linux build of kestrova only")};
}

#else

namespace {

error errnoError(const std::string& what, int code) {
  char buffer[256];
  // The GNU strerror_r may return a fixed text and leave buffer untouched, so its return value is
  // what counts. The code is a parameter because posix_spawnp returns its error instead of setting
  // errno.
  const std::string text = ::strerror_r(code, buffer, sizeof buffer);  // strerror's buffer is shared
  return wrapError(what + ": " + text, systemError(code, text));
}

struct fileActions {
  posix_spawn_file_actions_t a{};
  bool ready = false;
  fileActions() { ready = posix_spawn_file_actions_init(&a) == 0; }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
  ~fileActions() {
    if (ready) posix_spawn_file_actions_destroy(&a);
  }
};

struct descriptor {
  int fd = -1;
  descriptor() = default;
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

result<programResult> runProgram(const std::vector<std::string>& argv, const std::string& workFolder,
                                 const std::string_view* secret) {
  if (argv.empty()) return {{}, newError("no program to run")};
  const std::string outputPath = joinPath(workFolder, "output.txt");
  fileActions actions;
  if (!actions.ready) return {{}, newError("cannot prepare the program's start")};

  descriptor pipeRead, pipeWrite;
  if (secret != nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {{}, errnoError("pipe", errno)};
    pipeRead.fd = fds[0];
    pipeWrite.fd = fds[1];
    // A password is far below the pipe's capacity, so writing it all before
    // the start cannot block.
    if (secret->size() > 16 * 1024) return {{}, newError("the secret for the program is too long")};
    std::size_t done = 0;
    while (done < secret->size()) {
      const ssize_t n = ::write(pipeWrite.fd, secret->data() + done, secret->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {{}, errnoError("pipe", errno)};
      done += static_cast<std::size_t>(n);
    }
    // With the last write end closed, the child meets end of file after the secret instead of
    // waiting for more.
    pipeWrite.reset();
    posix_spawn_file_actions_adddup2(&actions.a, pipeRead.fd, 3);
  }
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.a, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open above, so both streams land in one file.
  posix_spawn_file_actions_adddup2(&actions.a, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of ours reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, secret != nullptr ? 4 : 3);
#endif

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0].c_str(), &actions.a, nullptr, args.data(), environ);
  pipeRead.reset();
  if (started != 0) return {{}, errnoError("cannot start " + argv[0], started)};

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {{}, errnoError("waiting for " + argv[0], errno)};
  }
  programResult out;
  // -1 marks a program ended by a signal, which no ordinary exit status of 0 to 255 can equal.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result<platform::file> f = platform::openRead(outputPath);
  // Failing to read the output back is no error; the exit code is still returned, with what was
  // read.
  if (!f.err) {
    char buffer[4096];
    // Checked before each read, so short reads can carry the result past 64 KiB by less than 4096
    // bytes.
    while (out.output.size() < 64 * 1024) {
      readResult r = f.value.read(buffer, sizeof buffer);
      out.output.append(buffer, r.count);
      if (r.err || r.count == 0) break;
    }
    (void)f.value.close();
  }
  (void)platform::removeFile(outputPath);
  return {std::move(out), {}};
}

#endif

}  // namespace kestrova::tool
