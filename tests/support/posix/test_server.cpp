// The test server natively: threads, sockets and OpenSSL inside the test
// process (and inside the test_https_server program, which Windows tests
// under Wine start and steer).
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http.h"
#include "support/test_server_protocol.h"

namespace kestrova::test {

// ---------------------------------------------------------------------------
// Certificates
// ---------------------------------------------------------------------------
namespace {

// Runs a small HTTPS server on loopback whose answers a test can script per request path. Starting
// it finds or makes a CA and a server certificate, binds a free port and starts an accept thread,
// which gives each connection a detached thread of its own. That thread reads one request, copies
// the script for its path, sends a scripted or file answer and closes in order or with a reset.
// Scripts, counters and the set of open sockets share one mutex, so tests may change or read them
// while requests run. Stopping wakes the waits and returns after the last connection thread has
// finished.
struct tlsFiles {
  std::string folder;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// Takes the oldest entry off OpenSSL's error queue of the calling thread, so call it right after
// the failing call, before other OpenSSL work.
std::string openSslError(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return what + ": " + text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension made here is freed in both outcomes.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuerKey` (itself when issuer is null).
X509* makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& commonName, bool ca) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Random serials: certificate stores match certificates by issuer and
  // serial, and every test process makes its own CA.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, for example 0xFF becomes 0x7F, so the serial encodes as a positive DER
  // integer without an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it, until
  // 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrova tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A CA made without an issuer names itself, so issuer and subject are equal, as a self-signed
  // root needs.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  bool ok = true;
  if (ca) {
    ok = addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    // The client checks the host against the alternative name, so URLs must say localhost. The
    // authority key identifier is copied from the CA's subject key identifier, which is why the CA
    // has to carry that extension before this call.
    ok = addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost") &&
         addExtension(cert, signer, NID_subject_key_identifier, "hash") &&
         addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all fields and extensions set above. On
  // success the caller owns the certificate.
  if (!ok || X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return false;
  bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  return ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  // Creates the file with mode 0600 before OpenSSL opens it by name. Opening with "w" truncates
  // but keeps the mode, so a newly made key file is readable by its owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return false;
  // No cipher and no passphrase: the server loads the key later without asking for one.
  bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  return ok;
}

// Uses the CA and server certificate in `folder`, making them when missing.
result<tlsFiles> loadOrMakeTLS(const std::string& folder) {
  tlsFiles files{folder, folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  // A complete set is reused as it stands, so servers given the same folder present the same
  // certificate and a client has one CA to trust.
  if (exists(files.caFile) && exists(files.certFile) && exists(files.keyFile)) return {files, {}};
  ::mkdir(folder.c_str(), 0700);
  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char random[4];
  RAND_bytes(random, sizeof random);
  // The random tag gives each CA its own subject name, so CAs of different runs can be told apart
  // in a certificate store.
  std::string tag = hexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // Each step runs only if the one before gave a result, so one null check on `cert` further down
  // covers failed keys, CA and server certificate alike.
  X509* ca = caKey != nullptr ? makeCertificate(caKey, nullptr, caKey, "Kestrova test CA " + tag, true) : nullptr;
  X509* cert = (ca != nullptr && key != nullptr) ? makeCertificate(key, ca, caKey, "localhost", false) : nullptr;
  error err;
  if (cert == nullptr) {
    // The rename of the CA file comes last: ca.pem appears under its final name only once the
    // server certificate and key are written, so a run that breaks off earlier is not taken for a
    // complete set.
    err = newError(openSslError("make test certificates"));
  } else if (!writeCertificate(files.caFile + ".tmp", ca) || !writeCertificate(files.certFile, cert) ||
             !writeKey(files.keyFile, key) || std::rename((files.caFile + ".tmp").c_str(), files.caFile.c_str()) != 0) {
    err = newError("write test certificates into " + folder);
  }
  // These free functions accept null, so the failure paths need no separate cleanup. The CA key is
  // never written to disk; nothing more can be signed with this CA afterwards.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return {files, err};
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, hence the writable,
// null-terminated buffer. Returns an empty string on failure.
std::string makeTempFolder(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return {};
  return buffer.data();
}

// Deletes just the names loadOrMakeTLS can write, including the temporary CA file of a failed run.
// The rmdir then succeeds only if nothing else is in the folder. An empty name, left by a failed
// makeTempFolder, is ignored.
void removeTree(const std::string& folder) {
  if (folder.empty()) return;
  for (const char* name : {"ca.pem", "ca.pem.tmp", "server.pem", "server.key"}) {
    ::unlink((folder + "/" + name).c_str());
  }
  ::rmdir(folder.c_str());
}

// The process's own certificates: one trusted, one untrusted, made on first use.
struct processTLS {
  // Held while certificates are made, so servers started at the same time wait and then share one
  // set.
  std::mutex mu;
  std::optional<result<tlsFiles>> trusted;
  std::optional<result<tlsFiles>> untrusted;
  // Runs at process exit, as ownTLS keeps the object in a static, so the folders last as long as
  // any server might need them.
  ~processTLS() {
    if (trusted) removeTree(trusted->value.folder);
    if (untrusted) removeTree(untrusted->value.folder);
  }
};

processTLS& ownTLS() {
  static processTLS tls;
  return tls;
}

// Both kinds are made in the same way; what sets them apart is which CA file a client is told to
// trust. The slot also keeps a failure, so later servers in the process get the same error instead
// of trying again.
result<tlsFiles> processCertificates(bool untrusted) {
  processTLS& tls = ownTLS();
  std::lock_guard lock(tls.mu);
  auto& slot = untrusted ? tls.untrusted : tls.trusted;
  if (!slot) {
    std::string folder = makeTempFolder(untrusted ? "kestrova-untrusted-tls" : "kestrova-tls");
    if (folder.empty()) {
      slot = result<tlsFiles>{{}, newError("cannot make a folder for test certificates")};
    } else {
      slot = loadOrMakeTLS(folder);
    }
  }
  return *slot;
}

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

struct script {
  // What one path does. `kind` holds a single fault and the last one set wins, while range, body,
  // declared length and headers combine with it. `bytes` is shared: content sent before a reset,
  // stall or drip, or the surplus for `extra`. `interval` is in milliseconds.
  enum class fault { none, status, reset, stall, extra, endless, drip };
  fault kind = fault::none;
  testServer::rangeAnswer range = testServer::rangeAnswer::honour;
  int interval = 0;
  std::int64_t step = 1;
  int status = 0;
  std::string location;
  std::int64_t bytes = 0;
  std::optional<std::string> body;
  std::optional<std::int64_t> declared;
  std::string headers;  // extra lines, each ending in CRLF
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed still form a valid status line: 418 gives "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

// The N of a "Range: bytes=N-" header in a request head, if there is one.
std::optional<std::int64_t> rangeStart(const std::string& head) {
  std::string lower;
  // Header names are case-insensitive, so the search runs on a lowercase copy. The leading CRLF in
  // the pattern ties the match to the start of a header line.
  for (char c : head) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::string_view header = "\r\nrange: bytes=";
  std::size_t at = lower.find(header);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + header.size();
  std::int64_t value = 0;
  std::size_t start = i;
  while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') value = value * 10 + (lower[i++] - '0');
  // "bytes=100-" and "bytes=100-199" both give 100, as an end position is not read. "bytes=-500"
  // has no digits before the dash and gives nothing, so the whole content is sent.
  if (i == start || i >= lower.size() || lower[i] != '-') return std::nullopt;
  return value;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. Incomplete or
// invalid escapes such as "%4" or "%zz" stay as they are.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = hexDecode(text.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// State of one server, shared by the thread that owns it, the acceptor and the connection threads.
// `root`, `tls`, `ssl`, `listenFd` and `port` are set before the acceptor starts and read without
// the lock; the descriptors and `ssl` are released only after those threads are done.
struct testServer::impl {
  std::string root;
  tlsFiles tls;
  error startErr;
  SSL_CTX* ssl = nullptr;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  // Guards the fields below it, which connection threads and the test's own calls both touch.
  mutable std::mutex mu;
  // Signals two events, the server stopping and a connection ending, so waiters must use a
  // predicate to tell which one they were woken for.
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, script> scripts;
  std::map<std::string, std::vector<std::string>> heads;
  std::map<std::string, std::int64_t> sentBytes;
  int total = 0;
  int accepted = 0;
  bool silent = false;
  // Sockets that stop() may shut down. `active` counts longer: a thread leaves `open` before it
  // closes its socket, but leaves `active` as its last act.
  std::set<int> open;
  int active = 0;

  // Any failure returns at once and leaves what was opened so far; the constructor then calls
  // stop(), which copes with a half-started server.
  error start(const std::string& folder, bool untrusted, const std::string& tlsFolder) {
    root = folder;
    // A client that goes away mid-body must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // A given folder takes precedence, and `untrusted` then has no effect.
    auto files = tlsFolder.empty() ? processCertificates(untrusted) : loadOrMakeTLS(tlsFolder);
    if (files.err) return files.err;
    tls = files.value;
    ssl = SSL_CTX_new(TLS_server_method());
    if (ssl == nullptr) return newError(openSslError("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ssl, tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return newError(openSslError("load the test certificate"));
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return systemError(errno, std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back, so servers in
    // parallel tests do not collide.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return systemError(errno, std::strerror(errno));
    }
    port = ntohs(addr.sin_port);
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) return systemError(errno, std::strerror(errno));
    acceptor = std::thread([this] { acceptLoop(); });
    return {};
  }

  // Repeated calls return at once, so a test may stop the server before the destructor does.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      // Shutting the sockets down ends reads and writes that connection threads are blocked in,
      // such as an endless body whose client has stopped reading.
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    if (wakePipe[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wakePipe[1], &c, 1);
    }
    // The acceptor is joined first, so no new connection can raise `active` while the wait below
    // runs it down to zero. Only then are the descriptors and the TLS context released. The lock
    // is not held during the join because the acceptor takes it too.
    if (acceptor.joinable()) acceptor.join();
    {
      std::unique_lock lock(mu);
      stopped.wait(lock, [&] { return active == 0; });
    }
    if (listenFd >= 0) ::close(listenFd);
    for (int& fd : wakePipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listenFd = -1;
    if (ssl != nullptr) SSL_CTX_free(ssl);
    ssl = nullptr;
  }

  void acceptLoop() {
    for (;;) {
      // Waiting on the pipe as well as the listener lets stop() wake this thread when no client
      // connects; poll has no timeout.
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        // A client can be accepted after stop() has gone through `open`. It is closed here, since
        // nothing would shut its socket down later.
        if (stopping) {
          ::close(fd);
          return;
        }
        open.insert(fd);
        // Counted before the thread starts, so stop() cannot see zero while a connection is about
        // to be served.
        ++active;
        ++accepted;
      }
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  // One connection: one request, one answer, then the connection closes.
  void serve(int fd) {
    bool quiet = false;
    {
      std::lock_guard lock(mu);
      quiet = silent;
    }
    bool abortive = true;
    // A silent server never starts the TLS handshake: the client's connection is accepted and its
    // hello gets no reply. `abortive` stays true, so this ends with a reset.
    if (quiet) {
      stall(fd);
    } else {
      abortive = handle(fd);
    }
    {
      std::lock_guard lock(mu);
      // Removed before the close: the kernel may give the same number to a new socket at once, and
      // stop() must not shut that one down by mistake.
      open.erase(fd);
    }
    if (abortive) {
      linger hard{1, 0};  // close with a reset instead of an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    // Notified under the lock: once stop() sees no active connection, this
    // thread touches nothing of the server any more.
    std::lock_guard lock(mu);
    --active;
    stopped.notify_all();
  }

  // Returns true when the connection is to be reset.
  bool handle(int fd) {
    SSL* s = SSL_new(ssl);
    if (s == nullptr) return false;
    SSL_set_fd(s, fd);
    bool reset = false;
    if (SSL_accept(s) == 1) {
      reset = answer(s, fd);
      // A TLS close notice would make the ending look orderly, so it is left out when the
      // connection is to be reset.
      if (!reset) SSL_shutdown(s);
    }
    SSL_free(s);
    return reset;
  }

  bool answer(SSL* s, int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // A head that passes 64 KiB without its blank line ends the connection with no answer and is
      // not recorded.
      if (head.size() > 64 * 1024) return false;
      int n = SSL_read(s, buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // Cuts off whatever came after the blank line, so recorded heads hold nothing of a request
    // body.
    head.resize(head.find("\r\n\r\n") + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    auto words = splitWords(line);
    std::string target = words.size() >= 2 ? words[1] : std::string("/");
    // Scripts and counts use the path as sent, without its query but still percent-encoded:
    // "/a%20b?x=1" is found under "/a%20b".
    std::string path = target.substr(0, target.find('?'));

    script plan;
    {
      std::lock_guard lock(mu);
      ++total;
      heads[path].push_back(head);
      // The script is copied, so a change made by the test during this answer takes effect from
      // the next request on.
      if (auto it = scripts.find(path); it != scripts.end()) plan = it->second;
    }

    // Decided before any content is looked up, so a scripted status also answers for paths without
    // a file and wins over a scripted body.
    if (plan.kind == script::fault::status) {
      std::string body = std::to_string(plan.status) + " " + reasonPhrase(plan.status) + "\n";
      std::string out = "HTTP/1.1 " + std::to_string(plan.status) + " " + reasonPhrase(plan.status) + "\r\n";
      if (!plan.location.empty()) out += "Location: " + plan.location + "\r\n";
      out += plan.headers;
      out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
      sendAll(s, out.data(), out.size());
      return false;
    }

    // A negative count means silence before the status line. With zero or more, the headers and
    // that many content bytes go out first and the stall follows below.
    if (plan.kind == script::fault::stall && plan.bytes < 0) {
      stall(fd);
      return true;
    }

    // The content: a scripted body, or the file below the root.
    std::string content;
    bool found = false;
    int file = -1;
    std::int64_t size = 0;
    if (plan.body) {
      content = *plan.body;
      size = static_cast<std::int64_t>(content.size());
      found = true;
    } else if (!root.empty() && words.size() >= 2 && words[0] == "GET") {
      // Decoding comes before the checks, so "/%2e%2e/x" is judged as "/../x" and gets a 404.
      std::string relative = percentDecode(path);
      bool safe = !relative.empty() && relative.front() == '/' && relative.find("/../") == std::string::npos &&
                  !relative.ends_with("/..") && relative.find('\0') == std::string::npos;
      if (safe) {
        file = ::open((root + relative).c_str(), O_RDONLY | O_CLOEXEC);
        // A folder can be opened for reading too, so the type is checked; anything but a regular
        // file is closed and answered with 404.
        struct stat st {};
        if (file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
          size = static_cast<std::int64_t>(st.st_size);
          found = true;
        } else if (file >= 0) {
          ::close(file);
          file = -1;
        }
      }
    }
    if (!found) {
      const std::string out =
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
          "404 Not Found\n";
      sendAll(s, out.data(), out.size());
      return false;
    }

    // A range is answered as nginx does, unless the script says otherwise.
    std::int64_t offset = 0;
    std::string status = "200 OK";
    std::string rangeHeader;
    // A scripted body is a fixed answer and ignores ranges.
    if (auto from = rangeStart(head); from && !plan.body && plan.range != testServer::rangeAnswer::ignore) {
      // A start at or past the end cannot be met: for 100 bytes, 99 gives the last byte and 100
      // gives 416. An empty file refuses every range.
      if (*from >= size || plan.range == testServer::rangeAnswer::refuse) {
        if (file >= 0) ::close(file);
        const std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(s, out.data(), out.size());
        return false;
      }
      // The wrong mode starts one byte late and says so in Content-Range: asked for 40 of 100
      // bytes, it answers 41-99/100. The cap keeps the offset inside the content.
      offset = plan.range == testServer::rangeAnswer::wrong ? std::min(*from + 1, size - 1) : *from;
      status = "206 Partial Content";
      rangeHeader = "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                    std::to_string(size) + "\r\n";
    }
    std::int64_t extra = plan.kind == script::fault::extra ? plan.bytes : 0;
    // The surplus is part of the announced length unless the script declares its own: 100 bytes
    // from offset 40 with 5 extra declare 65.
    std::int64_t declared = plan.declared.value_or(size - offset + extra);
    const bool endless = plan.kind == script::fault::endless;
    // An endless body without a declared length runs until the connection closes.
    const std::string length =
        endless && !plan.declared ? std::string() : "Content-Length: " + std::to_string(declared) + "\r\n";
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" + length +
                      rangeHeader + plan.headers + "Connection: close\r\n\r\n";
    bool ok = sendAll(s, out.data(), out.size());
    std::int64_t limit = size - offset;
    if (plan.kind == script::fault::reset || plan.kind == script::fault::stall ||
        plan.kind == script::fault::drip) {
      // The count starts at the range offset, not at the start of the file. For 100 bytes from
      // offset 40, a limit of 80 is cut to the 60 that remain, so the body goes out whole.
      limit = std::min(plan.bytes, limit);
    }
    std::int64_t sent = 0;
    // Sends up to `step` bytes from `at`, counted from the range offset, and returns how many went
    // out or -1. A file that ends early counts as a failure, which keeps the loops from spinning
    // on zero bytes.
    auto sendFrom = [&](std::int64_t at, std::size_t step) {
      if (file >= 0) {
        std::vector<char> chunk(step);
        ssize_t n = ::pread(file, chunk.data(), step, offset + at);
        if (n <= 0) return std::int64_t{-1};
        if (!sendAll(s, chunk.data(), static_cast<std::size_t>(n))) return std::int64_t{-1};
        return static_cast<std::int64_t>(n);
      }
      if (!sendAll(s, content.data() + offset + at, step)) return std::int64_t{-1};
      return static_cast<std::int64_t>(step);
    };
    // Counted after each piece, so a test can watch progress during a transfer. Headers, surplus
    // bytes and endless filler are not included.
    auto count = [&](std::int64_t n) {
      std::lock_guard lock(mu);
      sentBytes[path] += n;
    };
    while (ok && sent < limit) {
      std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(limit - sent, 64 * 1024));
      std::int64_t n = sendFrom(sent, step);
      ok = n > 0;
      if (ok) {
        sent += n;
        count(n);
      }
    }
    if (ok && plan.kind == script::fault::drip) {
      // After the first part, one step follows each pause: with 100 bytes, 90 sent at once and a
      // step of 4, the rest goes out as 4, 4 and 2. Waiting on the condition lets stop() cut a
      // long pause short.
      while (ok && offset + sent < size) {
        {
          std::unique_lock lock(mu);
          if (stopped.wait_for(lock, std::chrono::milliseconds(plan.interval), [&] { return stopping; })) break;
        }
        std::int64_t n = sendFrom(sent, static_cast<std::size_t>(std::min(plan.step, size - offset - sent)));
        ok = n > 0;
        if (ok) {
          sent += n;
          count(n);
        }
      }
    }
    if (file >= 0) ::close(file);
    if (ok && extra > 0) {
      std::string more(static_cast<std::size_t>(extra), '!');
      ok = sendAll(s, more.data(), more.size());
    }
    if (ok && endless) {
      // Filler follows the real content until a write fails, because the client left or stop()
      // shut the socket down.
      const std::string more(64 * 1024, '!');
      while (ok) ok = sendAll(s, more.data(), more.size());
      return true;
    }
    // A reset cuts the body; one that was sent whole ends as usual.
    if (plan.kind == script::fault::reset) return limit < size - offset;
    if (plan.kind == script::fault::stall) {
      stall(fd);
      return true;
    }
    return false;
  }

  // Silence until the client hangs up or the server stops.
  void stall(int fd) {
    {
      for (;;) {
        {
          std::unique_lock lock(mu);
          // Wakes at once for stop() and otherwise every 100 ms to look at the socket, so a client
          // that hangs up is noticed within about that time.
          if (stopped.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; })) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          // Whatever the client still sends is dropped; its end stops the wait.
          char scratch[4096];
          // Reads the raw socket past OpenSSL; the TLS state no longer matters, as the connection
          // is reset after a stall. Zero means the client closed; would-block and interrupted
          // reads go on waiting.
          ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
      }
    }
  }

  static bool sendAll(SSL* s, const char* data, std::size_t size) {
    while (size > 0) {
      // SSL_write takes an int length, so large buffers go out in pieces of at most 1 MiB.
      int n = SSL_write(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Makes an empty script for a new path or changes the existing one, so several settings for one
  // path add up until clear() drops them.
  void set(const std::string& path, const std::function<void(script&)>& change) {
    std::lock_guard lock(mu);
    change(scripts[path]);
  }
};

// A constructor cannot return the error, so it is kept for startError(), which tests should check
// before using the port.
testServer::testServer(const std::string& root, options opts) : impl_(std::make_unique<impl>()) {
  impl_->startErr = impl_->start(root, opts.untrusted, opts.tlsFolder);
  if (impl_->startErr) impl_->stop();
}

testServer::~testServer() { stop(); }

error testServer::startError() const { return impl_->startErr; }
int testServer::port() const { return impl_->port; }
std::string testServer::caFile() const { return impl_->tls.caFile; }

void testServer::answerStatus(const std::string& path, int status, const std::string& location) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::status;
    s.status = status;
    s.location = location;
  });
}

void testServer::resetAfter(const std::string& path, std::int64_t bytes) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::reset;
    s.bytes = bytes;
  });
}

void testServer::stallAfter(const std::string& path, std::int64_t bytes) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::stall;
    s.bytes = bytes;
  });
}

void testServer::sendExtra(const std::string& path, std::int64_t bytes) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::extra;
    s.bytes = bytes;
  });
}

void testServer::sendEndless(const std::string& path, std::optional<std::int64_t> declaredLength) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::endless;
    s.declared = declaredLength;
  });
}

// Leaves the fault kind alone, so a scripted body can also be cut, stalled or dripped. It needs no
// file and answers any request method.
void testServer::serveBody(const std::string& path, const std::string& body,
                           std::optional<std::int64_t> declaredLength) {
  impl_->set(path, [&](script& s) {
    s.body = body;
    s.declared = declaredLength;
  });
}

// Lines add up over calls and are given without a line ending. They go out with scripted statuses
// and with content, not with the built-in 404 and 416 answers.
void testServer::addHeader(const std::string& path, const std::string& line) {
  impl_->set(path, [&](script& s) { s.headers += line + "\r\n"; });
}

void testServer::dripAfter(const std::string& path, std::int64_t bytes, int intervalMs, std::int64_t step) {
  impl_->set(path, [&](script& s) {
    s.kind = script::fault::drip;
    s.bytes = bytes;
    s.interval = intervalMs;
    // At least one byte per step: a step of zero would send nothing, which the sending loop treats
    // as a failure and ends the body.
    s.step = std::max<std::int64_t>(step, 1);
  });
}

void testServer::answerRange(const std::string& path, rangeAnswer mode) {
  impl_->set(path, [&](script& s) { s.range = mode; });
}

// Read once when a connection begins, so connections already being served carry on as before.
void testServer::silence(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = on;
}

// Later requests get the plain file answer again; the recorded heads and counts stay.
void testServer::clear(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(path);
}

// Counts accepted sockets, including silent ones and those whose handshake fails. A client that
// rejects the certificate therefore raises this number but not totalCount(), which needs a
// complete request head.
int testServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// The sum over all requests for the path, so a download resumed after a cut shows whether bytes
// were sent twice.
std::int64_t testServer::bytesSent(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sentBytes.find(path);
  return it == impl_->sentBytes.end() ? 0 : it->second;
}

int testServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->heads.find(path);
  return it == impl_->heads.end() ? 0 : static_cast<int>(it->second.size());
}

int testServer::totalCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

std::vector<std::string> testServer::requestHeads(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->heads.find(path);
  return it == impl_->heads.end() ? std::vector<std::string>() : it->second;
}

// Keeps the state itself, so counts and request heads can still be read after the server has
// stopped.
void testServer::stop() {
  if (impl_) impl_->stop();
}

std::string testServerUnavailable() { return {}; }

// Binds a free port to learn its number and closes it without ever listening, so a connection
// there finds no server. If that fails, port 1 is used.
std::string refusedURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return localhostURL(port);
}

}  // namespace kestrova::test
