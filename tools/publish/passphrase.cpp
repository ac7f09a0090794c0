/*
 * Gets the passphrase of an existing or a new key, from a file when the source names one and
 * otherwise from the terminal with its echo off. passphraseFor and newPassphrase make that choice,
 * and the file reader and both platforms' line readers end in takeLine, which cuts the line end
 * and refuses an empty passphrase unless the caller allows it. Only a new key's passphrase is held
 * to a minimum length. A terminal prompt changes state of the whole process, the echo and the
 * signal handlers with caughtSignal, so prompts must not overlap.
 */
#include "passphrase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/handle.h"
#else
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace kestrova::tool {
namespace {

// One line of at most passphraseLimit bytes, without its line end.
error takeLine(secretBytes& line, bool allowEmpty) {
  std::size_t n = line.size();
  // One line end is cut, LF or CR LF, so "abc\r\n" and "abc" are the same passphrase while
  // "abc\n\n" keeps its first line feed. The upper limit is left to the callers.
  if (n > 0 && line.data()[n - 1] == '\n') --n;
  if (n > 0 && line.data()[n - 1] == '\r') --n;
  line.resize(n);
  if (line.empty() && !allowEmpty) return newError("the passphrase is empty");
  return {};
}

#ifdef _WIN32

// The console's own handles, whatever standard input is.
win::scopedHandle consoleHandle(const wchar_t* name) {
  return win::scopedHandle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
}

bool stdinIsConsole() {
  DWORD mode = 0;
  // Succeeds only for a console handle, so standard input from a file or pipe gives false.
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void writeConsole(HANDLE out, const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  DWORD written = 0;
  WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

result<secretBytes> readConsoleLine(const std::string& prompt, bool allowEmpty) {
  const win::scopedHandle in = consoleHandle(L"CONIN$");
  const win::scopedHandle out = consoleHandle(L"CONOUT$");
  if (!in) return {{}, noTerminalError()};
  DWORD mode = 0;
  if (!GetConsoleMode(in.get(), &mode)) return {{}, noTerminalError()};
  if (out) writeConsole(out.get(), prompt);
  SetConsoleMode(in.get(), (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  constexpr DWORD wideLimit = passphraseLimit + 2;
  auto wide = std::make_unique<wchar_t[]>(wideLimit);
  DWORD got = 0;
  const BOOL ok = ReadConsoleW(in.get(), wide.get(), wideLimit, &got, nullptr);
  SetConsoleMode(in.get(), mode);
  if (out) writeConsole(out.get(), "\r\n");
  error failed;
  // A UTF-16 unit takes at most three bytes in UTF-8 (a surrogate pair takes four for two units),
  // and the CR and LF one each.
  secretBytes line(passphraseLimit * 3 + 2);
  if (!ok) {
    failed = platform::lastError();
  } else {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.get(), static_cast<int>(got), line.data(),
                                      static_cast<int>(line.capacity()), nullptr, nullptr);
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Wiped before the first return after the read, so no path leaves the typed text in this buffer.
  secureWipe(wide.get(), wideLimit * sizeof(wchar_t));
  if (failed) return {{}, failed};
  if (got == wideLimit) return {{}, newError("the passphrase is too long")};
  if (error e = takeLine(line, allowEmpty)) return {{}, e};
  return {std::move(line), {}};
}

#else

// Signals that end a prompt: the terminal gets its echo back first, then
// the signal takes its ordinary course.
constexpr int promptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
volatile std::sig_atomic_t caughtSignal = 0;
// Only stores the number, as little else is permitted in a signal handler; the reading loop and
// the cleanup after it act on it.
extern "C" void onPromptSignal(int signal) { caughtSignal = signal; }

void writeAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

result<secretBytes> readTerminalLine(const std::string& prompt, bool allowEmpty) {
  const int in = STDIN_FILENO;
  termios saved{};
  if (!isatty(in) || tcgetattr(in, &saved) != 0) return {{}, noTerminalError()};
  // The prompt goes to the terminal even when standard error is redirected.
  int out = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const bool ownOut = out >= 0;
  if (!ownOut) out = STDERR_FILENO;

  struct sigaction catcher {};
  catcher.sa_handler = onPromptSignal;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = 0;  // no SA_RESTART: a signal ends the read
  struct sigaction previous[std::size(promptSignals)] {};
  caughtSignal = 0;
  // The handlers go in before the echo goes off, so that a signal in between does not end the
  // process with a silent terminal.
  for (std::size_t i = 0; i < std::size(promptSignals); ++i) sigaction(promptSignals[i], &catcher, &previous[i]);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // Line mode leaves backspace to the terminal, so the loop sees lines already edited.
  quiet.c_lflag |= ICANON;
  // The flush drops what was typed before the prompt, so it does not become part of the
  // passphrase.
  tcsetattr(in, TCSAFLUSH, &quiet);
  writeAllTo(out, prompt);

  secretBytes line(passphraseLimit + 2);
  error failed;
  bool ended = false;
  while (!ended && caughtSignal == 0) {
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0) {
      // A caught signal interrupts the read; going round again lets the loop condition see it.
      if (errno == EINTR) continue;
      failed = platform::lastError();
      break;
    }
    if (n == 0 || c == '\n') {
      ended = true;  // the end of input ends the line too
    } else if (!line.append(std::string_view(&c, 1))) {
      failed = newError("the passphrase is too long");
      // Take the rest of the line, so it does not reach the shell.
      while (::read(in, &c, 1) == 1 && c != '\n') {
      }
      break;
    }
    secureWipe(&c, 1);
  }

  // The order matters: the settings come back while the prompt's handlers are still in place, then
  // the earlier handlers return, and only then is the signal raised again, so it meets a terminal
  // that echoes.
  tcsetattr(in, TCSAFLUSH, &saved);
  writeAllTo(out, "\n");
  if (ownOut) ::close(out);
  for (std::size_t i = 0; i < std::size(promptSignals); ++i) sigaction(promptSignals[i], &previous[i], nullptr);
  if (caughtSignal != 0) {
    const int signal = caughtSignal;
    // Cleared first because raise may end the process without running destructors. After a stop
    // such as SIGTSTP it returns once the process is continued, and the prompt counts as
    // interrupted.
    line.clear();
    raise(signal);
    return {{}, newError("interrupted")};
  }
  if (failed) return {{}, failed};
  if (line.size() > passphraseLimit) return {{}, newError("the passphrase is too long")};
  if (error e = takeLine(line, allowEmpty)) return {{}, e};
  return {std::move(line), {}};
}

#endif

}  // namespace

bool canAskPassphrase() {
#ifdef _WIN32
  return stdinIsConsole();
#else
  return isatty(STDIN_FILENO) != 0;
#endif
}

const error& noTerminalError() {
  static const error e = newError("no terminal to ask for the passphrase on");
  return e;
}

result<secretBytes> readPassphraseFile(const std::string& path, bool allowEmpty) {
  result<platform::file> f = platform::openRead(path);
  if (f.err) return {{}, wrapError(path + ": " + f.err.message(), f.err)};
  // Room for the limit, a line end and one byte more to see an over-long file.
  secretBytes text(passphraseLimit + 3);
  while (text.size() < text.capacity()) {
    readResult r = f.value.read(text.data() + text.size(), text.capacity() - text.size());
    if (r.err) return {{}, wrapError(path + ": " + r.err.message(), r.err)};
    if (r.count == 0) break;
    text.resize(text.size() + r.count);
  }
  (void)f.value.close();
  // Taken before takeLine shortens the text. A passphrase of exactly the limit with CR LF fills
  // limit + 2 of the limit + 3 bytes and passes; one byte more fills the buffer and is refused.
  const bool full = text.size() == text.capacity();
  if (error e = takeLine(text, allowEmpty)) return {{}, newError(path + ": " + e.message())};
  if (full || text.size() > passphraseLimit) {
    return {{}, newError(path + ": the passphrase is longer than " + std::to_string(passphraseLimit) + " bytes")};
  }
  return {std::move(text), {}};
}

result<secretBytes> askPassphrase(const std::string& prompt, bool allowEmpty) {
#ifdef _WIN32
  return readConsoleLine(prompt, allowEmpty);
#else
  return readTerminalLine(prompt, allowEmpty);
#endif
}

result<secretBytes> passphraseFor(const passphraseSource& source, const std::string& keyPath) {
  if (!source.file.empty()) return readPassphraseFile(source.file);
  // Tested before the prompt, so that the error can name the key and the option to give.
  if (!canAskPassphrase()) {
    return {{}, wrapError(keyPath + " is encrypted and there is no terminal to ask for its passphrase on: "
                                    "give --passphrase-file FILE",
                          noTerminalError())};
  }
  return askPassphrase("passphrase for " + keyPath + ": ");
}

result<secretBytes> newPassphrase(const passphraseSource& source, const std::string& keyPath) {
  result<secretBytes> chosen;
  if (!source.file.empty()) {
    // A passphrase from a file is not confirmed by a second reading, yet must meet the minimum
    // below like a typed one.
    chosen = readPassphraseFile(source.file);
  } else if (!canAskPassphrase()) {
    return {{}, noTerminalError()};
  } else {
    chosen = askPassphrase("passphrase for the new key " + keyPath + ": ");
    if (chosen.err) return chosen;
    result<secretBytes> second = askPassphrase("the same passphrase again: ");
    if (second.err) return second;
    if (chosen.value.view() != second.value.view()) return {{}, newError("the two passphrases differ")};
  }
  if (chosen.err) return chosen;
  // Characters, not bytes: a Cyrillic passphrase is no stronger for taking
  // two bytes a letter.
  std::size_t characters = 0;
  for (char c : chosen.value.view()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "пароль" is
    // twelve bytes and six characters.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters < newPassphraseMinimum) {
    return {{}, newError("the passphrase has " + std::to_string(characters) + " characters; a new key's needs at least " +
                         std::to_string(newPassphraseMinimum))};
  }
  return chosen;
}

}  // namespace kestrova::tool
