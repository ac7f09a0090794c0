// test_https_server: the fault-injecting HTTPS test server as a program, for
// test programs that cannot host it themselves (the Windows tests under Wine).
//
//   test_https_server --ready FILE [--root DIR] [--tls DIR]
//
// Serves DIR over HTTPS on 127.0.0.1 (a fresh port) with the CA and server
// certificate kept in the --tls folder (made there when missing). When it is
// listening it writes "HTTPS_PORT CONTROL_PORT TOKEN" into FILE (by rename,
// so the file appears complete). The one controller connects to
// 127.0.0.1:CONTROL_PORT, sends "hello TOKEN" and then the commands of
// support/test_server_protocol.h. The program ends when the controller
// disconnects or says "stop", and when nobody connects within a minute.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "support/test_server.h"
#include "support/test_server_protocol.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The line must hold no line break of its own, since the reader splits on LF. send() may take only
// part of the text, so the loop goes on with the rest until nothing is left or a call fails.
bool sendLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // Without MSG_NOSIGNAL, writing to a controller that has gone would raise SIGPIPE and end the
    // program instead of returning an error.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line (without its end); false at the end of the connection.
bool readLine(int fd, std::string& pending, std::string& line) {
  std::size_t scanned = 0;  // long lines (bodies) arrive in many pieces
  for (;;) {
    if (auto end = pending.find('\n', scanned); end != std::string::npos) {
      line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Bytes after the line end stay in pending, so commands that arrive together are handed out
      // by later calls without another recv().
      pending.erase(0, end + 1);
      return true;
    }
    scanned = pending.size();
    char buffer[64 * 1024];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An unfinished last line, without its LF, is dropped here.
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    // The limit is 64 MiB, counting everything still buffered, and it is tested before the new
    // piece is searched for a line end.
    if (pending.size() > (64u << 20)) return false;
  }
}

// Reads a decimal number with an optional minus: "-42" gives 4, then 42, then -42. A lone "-", a
// plus sign or a space gives nullopt. At most 18 digits are taken, because 999999999999999999
// still fits in 64 bits, so the loop cannot overflow.
std::optional<std::int64_t> number(const std::string& text) {
  bool negative = !text.empty() && text.front() == '-';
  std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Carries out one command; the answer line, or empty to end.
std::string run(testServer& server, const std::vector<std::string>& words, bool& stop) {
  // Texts travel as hex, so a path or body with spaces or line breaks still fits into one word. A
  // missing word gives nullopt, which lets callers treat missing and malformed alike.
  auto text = [&](std::size_t i) { return i < words.size() ? hexDecode(words[i]) : std::nullopt; };
  auto value = [&](std::size_t i) { return i < words.size() ? number(words[i]) : std::nullopt; };
  if (words.empty()) return "err empty command";
  const std::string& verb = words[0];
  if (verb == "stop") {
    // Stopping comes before the answer, so "ok" tells the controller that stop() has returned.
    server.stop();
    stop = true;
    return "ok";
  }
  if (verb == "total") return "ok " + std::to_string(server.totalCount());
  if (verb == "connections") return "ok " + std::to_string(server.connections());
  if (verb == "silence") {
    if (words.size() < 2 || (words[1] != "0" && words[1] != "1")) return "err bad silence";
    server.silence(words[1] == "1");
    return "ok";
  }
  // The verbs above concern the whole server; from here on word 1 must be a path. An unknown verb
  // without a valid path is therefore answered "err bad path".
  auto path = text(1);
  if (!path) return "err bad path";
  if (verb == "status") {
    auto code = value(2);
    auto location = text(3);
    if (!code || !location) return "err bad status";
    server.answerStatus(*path, static_cast<int>(*code), *location);
    return "ok";
  }
  if (verb == "reset" || verb == "stall" || verb == "extra") {
    auto bytes = value(2);
    if (!bytes) return "err bad byte count";
    if (verb == "reset") server.resetAfter(*path, *bytes);
    if (verb == "stall") server.stallAfter(*path, *bytes);
    if (verb == "extra") server.sendExtra(*path, *bytes);
    return "ok";
  }
  if (verb == "body") {
    auto body = text(2);
    // The word count is tested here because words[3] is read directly below. There "-" means no
    // declared length; a number is passed on without being compared with the body's size.
    if (!body || words.size() < 4) return "err bad body";
    std::optional<std::int64_t> declared;
    if (words[3] != "-") {
      declared = value(3);
      if (!declared) return "err bad length";
    }
    server.serveBody(*path, *body, declared);
    return "ok";
  }
  if (verb == "endless") {
    std::optional<std::int64_t> declared;
    if (words.size() < 3) return "err bad endless";
    if (words[2] != "-") {
      declared = value(2);
      if (!declared) return "err bad length";
    }
    server.sendEndless(*path, declared);
    return "ok";
  }
  if (verb == "header") {
    auto line = text(2);
    // A decoded text can contain line breaks, and one inside a header would end it early and start
    // another.
    if (!line || line->find_first_of("\r\n") != std::string::npos) return "err bad header";
    server.addHeader(*path, *line);
    return "ok";
  }
  if (verb == "drip") {
    auto bytes = value(2);
    auto interval = value(3);
    // Only a missing step defaults to 1; one that is present but malformed stays an error.
    auto step = words.size() > 4 ? value(4) : std::optional<std::int64_t>(1);
    if (!bytes || !interval || !step || *step < 1) return "err bad drip";
    server.dripAfter(*path, *bytes, static_cast<int>(*interval), *step);
    return "ok";
  }
  if (verb == "range") {
    if (words.size() < 3) return "err bad range";
    if (words[2] == "honour") {
      server.answerRange(*path, testServer::rangeAnswer::honour);
    } else if (words[2] == "ignore") {
      server.answerRange(*path, testServer::rangeAnswer::ignore);
    } else if (words[2] == "wrong") {
      server.answerRange(*path, testServer::rangeAnswer::wrong);
    } else if (words[2] == "refuse") {
      server.answerRange(*path, testServer::rangeAnswer::refuse);
    } else {
      return "err bad range mode";
    }
    return "ok";
  }
  if (verb == "sent") return "ok " + std::to_string(server.bytesSent(*path));
  if (verb == "clear") {
    server.clear(*path);
    return "ok";
  }
  if (verb == "count") return "ok " + std::to_string(server.count(*path));
  if (verb == "heads") {
    auto heads = server.requestHeads(*path);
    // The count comes first, then one hex word per request head: two heads give "ok 2 HEX HEX",
    // none gives "ok 0".
    std::string out = "ok " + std::to_string(heads.size());
    for (const auto& h : heads) out += " " + hexEncode(h);
    return out;
  }
  return "err unknown command " + verb;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ready, root, tls;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--ready") ready = argv[i + 1];
    else if (flag == "--root") root = argv[i + 1];
    else if (flag == "--tls") tls = argv[i + 1];
  }
  // The program name plus flag and value pairs makes argc odd, so an even count means a flag lacks
  // its value.
  if (ready.empty() || argc % 2 == 0) {
    std::cerr << "usage: test_https_server --ready FILE [--root DIR] [--tls DIR]\n";
    return 2;
  }

  testServer::options opts;
  opts.tlsFolder = tls;
  testServer server(root, opts);
  if (error e = server.startError()) {
    std::cerr << "test_https_server: " << e.message() << "\n";
    return 1;
  }

  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind() picks a free one and getsockname() writes it back into addr
  // for the ready file.
  if (control < 0 || ::bind(control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(control, 4) != 0 || ::getsockname(control, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test_https_server: control socket");
    return 1;
  }

  std::random_device random;
  std::string token;
  // With a 4-byte unsigned, four draws give 16 bytes, written as 32 hex digits.
  for (int i = 0; i < 4; ++i) {
    unsigned value = random();
    token += hexEncode(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
  }
  {
    std::string temp = ready + ".tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << server.port() << " " << ntohs(addr.sin_port) << " " << token << "\n";
    // Closing flushes the stream, so a failed write shows in the test below, before the rename
    // publishes the file.
    out.close();
    if (!out || std::rename(temp.c_str(), ready.c_str()) != 0) {
      std::perror("test_https_server: ready file");
      return 1;
    }
  }

  // One controller; strangers with a wrong token are turned away.
  for (;;) {
    pollfd p{control, POLLIN, 0};
    // The minute starts anew after each connection that is turned away.
    if (::poll(&p, 1, 60'000) <= 0) return 1;
    int fd = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Both are fresh for each connection. The same pending then serves the command loop, so
    // commands sent together with the hello are not lost.
    std::string pending, line;
    if (!readLine(fd, pending, line) || line != "hello " + token) {
      ::close(fd);
      continue;
    }
    sendLine(fd, "ok");
    bool stop = false;
    while (!stop && readLine(fd, pending, line)) {
      // run() sets stop before its answer is sent, so "stop" still gets its "ok" and the loop ends
      // without another read.
      if (!sendLine(fd, run(server, splitWords(line), stop))) break;
    }
    // Also reached when the controller just disconnects; after a "stop" command this is the second
    // call.
    server.stop();
    ::close(fd);
    return 0;
  }
}
