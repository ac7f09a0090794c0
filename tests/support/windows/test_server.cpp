// The test server under Wine: a Windows test program cannot host an OpenSSL
// server, so it starts the native test_https_server program and steers it
// over a loopback control connection (support/test_server_protocol.h).
#include "support/test_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/windows/wide.h"
#include "support/ca_store.h"
#include "support/process.h"
#include "support/test_server_protocol.h"

namespace kestrova::test {

// ---------------------------------------------------------------------------
// Under Wine: the native server program, steered over a control connection
// ---------------------------------------------------------------------------
namespace {

#ifndef KESTROVA_NATIVE_TOOLS_DIR
// With an empty default, serverProgram() has only the environment variable to go by; when that is
// empty too, it returns no program and a reason.
#define KESTROVA_NATIVE_TOOLS_DIR ""
#endif

using unixNameFunc = char*(CDECL*)(LPCWSTR);
using dosNameFunc = WCHAR*(CDECL*)(const char*);

// Looks the function up at run time, so the test program links and loads where kernel32.dll has no
// such export. The result is then null, and every caller has to check it before the call. F must
// be the function's exact pointer type, calling convention included, since the casts check
// nothing.
template <class F>
F wineFunction(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

// The Unix path of a Windows path (Wine only); empty when there is none.
std::string unixPath(const std::string& windowsPath) {
  auto convert = wineFunction<unixNameFunc>("wine_get_unix_file_name");
  if (convert == nullptr) return {};
  char* p = convert(wide(windowsPath).c_str());
  if (p == nullptr) return {};
  std::string out(p);
  // The converter hands over a buffer from the process heap, so the text is copied first and the
  // buffer goes back through HeapFree, not free() or delete.
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// The reverse of unixPath(), with the same rules: empty when the Wine function is missing or finds
// no name, and the buffer is released after copying.
std::string dosPath(const std::string& unix) {
  auto convert = wineFunction<dosNameFunc>("wine_get_dos_file_name");
  if (convert == nullptr) return {};
  WCHAR* p = convert(unix.c_str());
  if (p == nullptr) return {};
  std::wstring out(p);
  HeapFree(GetProcessHeap(), 0, p);
  return narrow(out);
}

std::string environment(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  // The call returns the length without the terminator when the value fits, and the needed size
  // when it does not. So 4095 characters is the longest value accepted, and an unset, empty or too
  // long variable reads as empty.
  if (n == 0 || n >= 4096) return {};
  return narrow(std::wstring(buffer, n));
}

// The native program as a Unix path, when it can be started from here.
std::string serverProgram(std::string* why) {
  // The presence of this export is the test for Wine. It comes first because the steps below need
  // dosPath(), which depends on Wine as well.
  if (wineFunction<unixNameFunc>("wine_get_unix_file_name") == nullptr) {
    if (why) *why = "the HTTPS test server is a Linux program: these tests run natively and under Wine only";
    return {};
  }
  std::string program = environment(L"KESTROVA_TEST_HTTPS_SERVER");
  if (program.empty() && std::string(KESTROVA_NATIVE_TOOLS_DIR).empty()) {
    if (why) {
      *why =
          "no native HTTPS test server: configure the Windows build with "
          "-DKESTROVA_NATIVE_TOOLS_DIR=<native build>/tests (the folder of test_https_server) or set "
          "KESTROVA_TEST_HTTPS_SERVER to the program";
    }
    return {};
  }
  // The environment variable wins over the folder set at configuration; the folder is used only
  // when the variable gave nothing.
  if (program.empty()) program = std::string(KESTROVA_NATIVE_TOOLS_DIR) + "/test_https_server";
  // The program is named by its Unix path, but GetFileAttributesW wants a Windows one. A path that
  // cannot be converted counts as missing, just like a folder of that name.
  std::string dos = dosPath(program);
  DWORD attributes = dos.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide(dos).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (why) *why = "the native HTTPS test server " + program + " does not exist: build the native tests first";
    return {};
  }
  return program;
}

// Makes a new folder NAME-PID-COUNTER in the temporary folder and returns its path, or empty on
// failure. The counter is shared by the whole process, so two servers never get the same name. A
// folder left by an earlier process with the same id only costs an attempt: if
// kestrova-server-312-0 exists, kestrova-server-312-1 is tried next, up to 100 times. Another
// error ends the search at once.
std::string makeTempFolder(const char* name) {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // GetTempPathW returns a path that ends in a backslash, so the name follows without a
    // separator.
    std::string folder = narrow(std::wstring(base, n)) + name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(counter++);
    if (CreateDirectoryW(wide(folder).c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// Deletes just the named files and then the folder. RemoveDirectoryW refuses a folder that still
// holds something, so a new kind of file has to be added to the callers' lists or its folder stays
// behind. Errors are ignored.
void removeFolder(const std::string& folder, std::initializer_list<const char*> names) {
  if (folder.empty()) return;
  for (const char* name : names) DeleteFileW(wide(folder + "\\" + name).c_str());
  RemoveDirectoryW(wide(folder).c_str());
}

// Reads at most 512 bytes in one call. No value means the file could not be opened or read, which
// start() takes as "not there yet". An empty file does give a value and ends that wait, so the
// ready file has to be complete when it appears under its name.
std::optional<std::string> readSmallFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char buffer[512];
  DWORD got = 0;
  BOOL ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return std::string(buffer, got);
}

// The certificate folders of this process; the trusted CA is in the Root
// store while the process runs.
struct processTLS {
  // Guards the two folder names and inStore; start() holds it until it returns.
  std::mutex mu;
  std::string trusted;
  std::string untrusted;
  bool inStore = false;
  ~processTLS() {
    // The certificate leaves the store before its file is deleted, because untrustCertificate() is
    // given the path of that file.
    if (inStore) untrustCertificate(trusted + "\\ca.pem");
    removeFolder(trusted, {"ca.pem", "ca.pem.tmp", "server.pem", "server.key"});
    removeFolder(untrusted, {"ca.pem", "ca.pem.tmp", "server.pem", "server.key"});
  }
};

// Built on first use and destroyed at normal process exit, which is when the store entry and both
// folders are cleaned up.
processTLS& ownTLS() {
  static processTLS tls;
  return tls;
}

// There is no matching WSACleanup, so sockets stay usable until the process ends.
struct winsock {
  bool ok = false;
  winsock() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
};

// The static object runs WSAStartup once and keeps the outcome, so a failure is reported to every
// later caller without another attempt.
bool startWinsock() {
  static winsock w;
  return w.ok;
}

}  // namespace

// The test's end of one control connection. Answers carry no identifier and are matched to
// commands by order alone, so mu is held across each command and its answer. start() does not take
// mu, as it runs inside the constructor.
struct testServer::impl {
  std::mutex mu;
  error startErr;
  int port = 0;
  std::string caFile;
  std::string stateFolder;
  SOCKET control = INVALID_SOCKET;
  // Bytes received beyond the last answer line; the next request() looks here before it reads from
  // the socket.
  std::string pending;
  bool stopped = false;

  // Starts the program, waits for its ready file, connects, presents the token and finally trusts
  // the CA. Any step may return early with the socket or state folder already made; the
  // constructor then calls stop() to release them.
  error start(const std::string& root, bool untrusted) {
    std::string why;
    std::string program = serverProgram(&why);
    if (program.empty()) return newError(why);
    if (!startWinsock()) return newError("Winsock does not start");

    processTLS& tls = ownTLS();
    // One start at a time: the first server of the process makes the
    // certificates that the later ones reuse.
    std::lock_guard tlsLock(tls.mu);
    // A reference, so a folder made on the next line is remembered in processTLS for later
    // servers. If making it fails, the name stays empty and the next server tries again.
    std::string& tlsFolder = untrusted ? tls.untrusted : tls.trusted;
    if (tlsFolder.empty()) tlsFolder = makeTempFolder(untrusted ? "kestrova-untrusted-tls" : "kestrova-tls");
    stateFolder = makeTempFolder("kestrova-server");
    if (tlsFolder.empty() || stateFolder.empty()) return newError("cannot make the test server's folders");
    std::string ready = stateFolder + "\\ready";
    std::string unixRoot = root.empty() ? std::string() : unixPath(root);
    std::string unixTls = unixPath(tlsFolder);
    std::string unixReady = unixPath(ready);
    // An empty root is allowed and means no files. Only a root that was given but has no Unix name
    // is an error.
    if ((!root.empty() && unixRoot.empty()) || unixTls.empty() || unixReady.empty()) {
      return newError("cannot name the test server's folders as Unix paths");
    }

    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    // The program is named by its DOS path because it is launched from the Windows side, while its
    // arguments are Unix paths because the native program opens them itself.
    std::string command = quoted(dosPath(program)) + " --ready " + quoted(unixReady) + " --tls " + quoted(unixTls);
    if (!unixRoot.empty()) command += " --root " + quoted(unixRoot);
    if (error e = startUnixProgram(command)) return newError("start " + program + ": " + e.message());
    std::optional<std::string> text;
    // Polls 1500 times with 20 ms between tries, so it gives up after about 30 seconds. The file
    // is read before each sleep, so a program that is ready causes no further delay.
    for (int i = 0; i < 1500 && !(text = readSmallFile(ready)); ++i) Sleep(20);
    if (!text) return newError("the test server did not start: no " + ready);
    // The first line holds the HTTPS port, the control port and the token, in that order. Without
    // a line end, find() gives npos and the whole text is used.
    auto words = splitWords(text->substr(0, text->find('\n')));
    if (words.size() != 3) return newError("the test server's ready file is damaged: " + *text);
    port = std::atoi(words[0].c_str());
    int controlPort = std::atoi(words[1].c_str());

    control = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (control == INVALID_SOCKET) return newError("no control socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(controlPort));
    if (::connect(control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return newError("cannot reach the test server's control port");
    }
    // Uses request() rather than call(), so that a refusal becomes the start error and not a test
    // failure.
    std::string hello = request("hello " + words[2]);
    if (hello != "ok") return newError("the test server refused the control connection: " + hello);

    caFile = tlsFolder + "\\ca.pem";
    // All trusted servers of the process share one CA, so it is added to the store once. A server
    // made with `untrusted` never gets here, which is what makes clients reject it.
    if (!untrusted && !tls.inStore) {
      if (error e = trustCertificate(caFile)) return e;
      tls.inStore = true;
    }
    return {};
  }

  // Sends one command and returns the answer line (empty when the
  // connection is gone).
  std::string request(const std::string& command) {
    if (control == INVALID_SOCKET) return {};
    std::string text = command + "\n";
    // send() may accept only part of the text, so the loop goes on from the first unsent byte.
    for (std::size_t done = 0; done < text.size();) {
      int n = ::send(control, text.data() + done, static_cast<int>(text.size() - done), 0);
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
    // Marks how far `pending` has been searched. A long answer arrives in many pieces, and each
    // search starts at the newly received bytes.
    std::size_t scanned = 0;
    for (;;) {
      if (auto end = pending.find('\n', scanned); end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      scanned = pending.size();
      char buffer[16 * 1024];
      int n = ::recv(control, buffer, sizeof buffer, 0);
      // Zero means the other side closed the connection, a negative value an error. A partial line
      // is not returned, so the caller sees an empty answer.
      if (n <= 0) return {};
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string call(const std::string& command) {
    std::lock_guard lock(mu);
    std::string answer = request(command);
    // The space in "ok " keeps a longer word that starts with "ok" from passing. The failure
    // recorded here does not end the test, and the command is cut to 80 characters because a
    // hex-encoded body can be very long.
    if (answer != "ok" && !answer.starts_with("ok ")) {
      ADD_FAILURE() << "test server command \"" << command.substr(0, 80) << "\" failed: " << answer;
    }
    return answer;
  }

  // Drops the status word and returns the rest. The list is empty when the connection is gone,
  // which the counters below turn into -1.
  std::vector<std::string> values(const std::string& command) {
    auto words = splitWords(call(command));
    if (!words.empty()) words.erase(words.begin());
    return words;
  }

  // Runs once, whether called by a test, the destructor or a failed start. It talks through
  // request(), because call() would lock mu a second time and std::mutex is not recursive.
  void stop() {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    if (control != INVALID_SOCKET) {
      // A program that ended before its test did (a crash, or a signal from
      // outside) refuses every connection after that moment: say so in the
      // log, since the test's own failure reads as "cannot connect".
      if (request("stop") != "ok") {
        std::fprintf(stderr, "test server on port %d: the native test_https_server program had already ended\n", port);
      }
      ::closesocket(control);
      control = INVALID_SOCKET;
    }
    // Also done when no connection was ever made, so a failed start leaves no state folder. The
    // certificate folder stays, since other servers use it.
    removeFolder(stateFolder, {"ready", "ready.tmp"});
  }
};

// A failed start does not throw: the reason is kept for startError() and everything already opened
// is released. Of the options only `untrusted` is used here.
testServer::testServer(const std::string& root, options opts) : impl_(std::make_unique<impl>()) {
  impl_->startErr = impl_->start(root, opts.untrusted);
  if (impl_->startErr) impl_->stop();
}

testServer::~testServer() { stop(); }

error testServer::startError() const { return impl_->startErr; }
// Set as soon as the ready file is read, while caFile() is filled only after the hello, so a
// failed start can leave a port without a CA file.
int testServer::port() const { return impl_->port; }
std::string testServer::caFile() const { return impl_->caFile; }

void testServer::answerStatus(const std::string& path, int status, const std::string& location) {
  // hexEncode() turns an empty location into "-", which the protocol reads as no Location. A 404
  // for "/a" is sent as "status 2f61 404 -".
  impl_->call("status " + hexEncode(path) + " " + std::to_string(status) + " " + hexEncode(location));
}

void testServer::resetAfter(const std::string& path, std::int64_t bytes) {
  impl_->call("reset " + hexEncode(path) + " " + std::to_string(bytes));
}

void testServer::stallAfter(const std::string& path, std::int64_t bytes) {
  impl_->call("stall " + hexEncode(path) + " " + std::to_string(bytes));
}

void testServer::sendExtra(const std::string& path, std::int64_t bytes) {
  impl_->call("extra " + hexEncode(path) + " " + std::to_string(bytes));
}

void testServer::sendEndless(const std::string& path, std::optional<std::int64_t> declaredLength) {
  // Here "-" means that no length is sent at all; in serveBody() the same sign stands for the
  // body's own size.
  impl_->call("endless " + hexEncode(path) + " " + (declaredLength ? std::to_string(*declaredLength) : std::string("-")));
}

void testServer::serveBody(const std::string& path, const std::string& body,
                           std::optional<std::int64_t> declaredLength) {
  impl_->call("body " + hexEncode(path) + " " + hexEncode(body) + " " +
              (declaredLength ? std::to_string(*declaredLength) : std::string("-")));
}

void testServer::addHeader(const std::string& path, const std::string& line) {
  impl_->call("header " + hexEncode(path) + " " + hexEncode(line));
}

void testServer::dripAfter(const std::string& path, std::int64_t bytes, int intervalMs, std::int64_t step) {
  impl_->call("drip " + hexEncode(path) + " " + std::to_string(bytes) + " " + std::to_string(intervalMs) + " " +
              std::to_string(step));
}

void testServer::answerRange(const std::string& path, rangeAnswer mode) {
  // These words are the protocol's mode names and have to match it exactly. A value not listed
  // falls through to "honour".
  const char* name = mode == rangeAnswer::ignore   ? "ignore"
                     : mode == rangeAnswer::wrong  ? "wrong"
                     : mode == rangeAnswer::refuse ? "refuse"
                                                   : "honour";
  impl_->call("range " + hexEncode(path) + " " + name);
}

void testServer::silence(bool on) { impl_->call(std::string("silence ") + (on ? "1" : "0")); }

void testServer::clear(const std::string& path) { impl_->call("clear " + hexEncode(path)); }

int testServer::connections() const {
  auto v = impl_->values("connections");
  // -1 cannot be a real count, so a lost connection is not mistaken for zero. The other counters
  // do the same.
  return v.empty() ? -1 : std::atoi(v[0].c_str());
}

std::int64_t testServer::bytesSent(const std::string& path) const {
  auto v = impl_->values("sent " + hexEncode(path));
  return v.empty() ? -1 : std::atoll(v[0].c_str());
}

int testServer::count(const std::string& path) const {
  auto v = impl_->values("count " + hexEncode(path));
  return v.empty() ? -1 : std::atoi(v[0].c_str());
}

int testServer::totalCount() const {
  auto v = impl_->values("total");
  return v.empty() ? -1 : std::atoi(v[0].c_str());
}

std::vector<std::string> testServer::requestHeads(const std::string& path) const {
  auto v = impl_->values("heads " + hexEncode(path));
  std::vector<std::string> heads;
  // The first value is the number of heads, so the heads start at index 1. One that is not valid
  // hex becomes an empty string, which keeps the others at their positions.
  for (std::size_t i = 1; i < v.size(); ++i) heads.push_back(hexDecode(v[i]).value_or(std::string()));
  return heads;
}

void testServer::stop() {
  if (impl_) impl_->stop();
}

std::string testServerUnavailable() {
  std::string why;
  // Only the reason matters here: serverProgram() sets it exactly when it returns no program, so
  // an empty text means the tests can run. Nothing is started.
  serverProgram(&why);
  return why;
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket without listening on it. Port 1 is the fallback when any of these steps fails.
std::string refusedURL() {
  int port = 1;
  if (startWinsock()) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  return localhostURL(port);
}

}  // namespace kestrova::test
