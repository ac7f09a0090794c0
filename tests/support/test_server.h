// A fault-injecting HTTPS server for tests.
//
// `testServer` serves a folder tree (a published tree: the origin serves the
// whole of it, a CDN stand-in serves its "downloads" folder) over TLS on
// 127.0.0.1 with a fresh port, under the name "localhost" (Wine checks DNS
// names only, never IP addresses). It can be told, per request path, to answer
// with a status code (404, 301/302 with a Location, 500, ...), to cut the
// body with a connection reset, to stall (send the headers and part of the
// body, then nothing), to drip the rest a byte at a time, to send more bytes
// than the file holds, to serve a given body with any declared length, and
// to ignore or botch Range requests (which it otherwise answers as nginx
// does); or to accept connections and never answer at all. It counts the requests per path and
// keeps each request's head (request line and headers, as received) so that
// tests can check what a client sent.
//
// One implementation, two ways to reach it:
// - Natively the server runs inside the test process (threads, sockets and
//   OpenSSL).
// - A Windows test program cannot host an OpenSSL server, so under Wine the
//   same class starts the native program tests/programs/test_https_server
//   (Wine runs Linux programs directly) and steers it over a loopback control
//   connection: the program writes its HTTPS port, a control port and a
//   random token into a ready file, the test connects to the control port,
//   presents the token and sends one command per line. The program ends when
//   that connection closes, so it never outlives the test. Paths are handed
//   over as Unix paths (wine_get_unix_file_name).
//   The program is found through the KESTROVA_TEST_HTTPS_SERVER environment
//   variable, or else in the folder given when the Windows build was
//   configured (-DKESTROVA_NATIVE_TOOLS_DIR=<native build>/tests). Without it
//   KESTROVA_REQUIRE_TEST_SERVER() skips the test and says why.
//
// Certificates: every process makes one test CA and one server certificate
// for DNS:localhost, on first use, in a private temporary folder. Natively a
// request trusts that CA when its settings name it (httpSettings::caFile,
// from caFile()); under Wine the CA is added to the current user's Root store
// of the prefix and removed again when the process ends. A server made with
// `untrusted` uses a second CA that is trusted by nobody.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "language/error.h"

namespace kestrova::test {

struct testServerOptions {
  // Serve with a certificate of a CA that nobody trusts.
  bool untrusted = false;
  // Natively, for the server program: keep the CA and the certificate in
  // this folder (made there when missing) instead of the process's own.
  std::string tlsFolder;
};

class testServer {
 public:
  using options = testServerOptions;

  // Serves the files below `root` (a UTF-8 path; empty: no files, every
  // unscripted path answers 404). Starts at once: see startError().
  explicit testServer(const std::string& root = {}, options opts = {});
  ~testServer();
  testServer(const testServer&) = delete;
  testServer& operator=(const testServer&) = delete;

  // Why the server is not running (empty error when it is).
  error startError() const;
  // "https://localhost:PORT/".
  std::string url() const;
  int port() const;
  // The test CA's certificate file (PEM) this server's certificate chains to.
  std::string caFile() const;

  // Scripted answers. `path` is the request path as sent ("/downloads/a",
  // without the query). A path keeps its script until clear().
  // Answer `status` with a short body (and a Location header when given).
  void answerStatus(const std::string& path, int status, const std::string& location = {});
  // Declare the full length, send `bytes` of the body, then reset the connection.
  void resetAfter(const std::string& path, std::int64_t bytes);
  // Declare the full length, send `bytes` of the body, then nothing until the
  // client goes away or the server stops. A negative count stalls before the
  // headers.
  void stallAfter(const std::string& path, std::int64_t bytes);
  // Send `bytes` more bytes ('!') after the content; the length counts them.
  void sendExtra(const std::string& path, std::int64_t bytes);
  // Send the content and then '!' without end, until the client goes away or
  // the server stops; with no Content-Length unless `declaredLength` is given.
  void sendEndless(const std::string& path, std::optional<std::int64_t> declaredLength = std::nullopt);
  // Serve `body` instead of the file, declaring `declaredLength` (default:
  // the body's size), to every request, ranges included. A declared length
  // above the size ends in a short body.
  void serveBody(const std::string& path, const std::string& body,
                 std::optional<std::int64_t> declaredLength = std::nullopt);
  // Add a header line ("Set-Cookie: a=b") to every answer for `path`.
  void addHeader(const std::string& path, const std::string& line);
  // Declare the full length, send `bytes` of the body, then `step` bytes
  // every `intervalMs` milliseconds (a trickle of step * 1000 / intervalMs
  // bytes a second).
  void dripAfter(const std::string& path, std::int64_t bytes, int intervalMs, std::int64_t step = 1);
  // What a "Range: bytes=N-" request for `path` gets. By default the server
  // answers it as nginx does (206 and "Content-Range: bytes N-LAST/SIZE");
  // `ignore` answers 200 with the whole body, `wrong` a 206 whose range
  // starts one byte later than asked (and the body from there), `refuse`
  // 416 as if the file ended before the range (a whole request is served).
  enum class rangeAnswer { honour, ignore, wrong, refuse };
  void answerRange(const std::string& path, rangeAnswer mode);
  void clear(const std::string& path);
  // Every connection is accepted and then left silent (no TLS handshake,
  // nothing sent) until the client goes away, while `on` holds.
  void silence(bool on);

  // Requests received for `path` (whatever was answered), and in total.
  int count(const std::string& path) const;
  int totalCount() const;
  // Body bytes sent for `path`, all answers together.
  std::int64_t bytesSent(const std::string& path) const;
  // Connections accepted (also those left silent).
  int connections() const;
  // The heads of the requests for `path`, in arrival order.
  std::vector<std::string> requestHeads(const std::string& path) const;

  // Stops serving; open connections are closed. Also done by the destructor.
  void stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Why tests that need the server cannot run in this build (empty: they can).
std::string testServerUnavailable();

// An https URL on localhost where nothing listens: connecting is refused.
std::string refusedURL();

}  // namespace kestrova::test

#define KESTROVA_REQUIRE_TEST_SERVER()                                                      \
  do {                                                                                      \
    if (std::string why_ = ::kestrova::test::testServerUnavailable(); !why_.empty()) { \
      GTEST_SKIP() << why_;                                                                 \
    }                                                                                       \
  } while (false)
