// The HTTPS transport itself (libcurl natively, WinHTTP under Wine): what it
// sends, what it refuses, and how bodies arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "fixture.h"

namespace kestrova::servertest {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Header name (lower case) -> values, from a raw request head.
std::multimap<std::string, std::string> headerLines(const std::string& head, std::string* requestLine) {
  std::multimap<std::string, std::string> out;
  std::size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      *requestLine = line;
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.emplace(lower(line.substr(0, colon)), value);
  }
  return out;
}

TEST(RequestURL, SplitsHttpsURLs) {
  struct row {
    const char* url;
    const char* host;
    int port;
    const char* target;
  } rows[] = {
      {"https://localhost:8443/downloads/a?x=1#part", "localhost", 8443, "/downloads/a?x=1"},
      {"https://Site.Example/", "Site.Example", 443, "/"},
      {"HTTPS://cdn.example", "cdn.example", 443, "/"},
      {"https://cdn.example?q", "cdn.example", 443, "/?q"},
      {"https://[::1]:9443/x", "::1", 9443, "/x"},
      {"https://localhost/папка/файл", "localhost", 443, "/%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0/%D1%84%D0%B0%D0%B9%D0%BB"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    auto parsed = parseRequestURL(r.url);
    ASSERT_FALSE(parsed.err) << parsed.err.message();
    EXPECT_EQ(parsed.value.host, r.host);
    EXPECT_EQ(parsed.value.port, r.port);
    EXPECT_EQ(parsed.value.target, r.target);
  }
  // Each refusal names the URL (quoted, control characters escaped) in the
  // player's language.
  const struct {
    const char* url;
    const char* english;
    const char* russian;
  } bad[] = {
      {"https://[::1/", "the request address \"https://[::1/\" has an invalid IPv6 address",
       "в адресе запроса \"https://[::1/\" неверный адрес IPv6"},
      {"https://[::1]x/", "the request address \"https://[::1]x/\" has an invalid port",
       "в адресе запроса \"https://[::1]x/\" неверный порт"},
      {"https://host:/", "the request address \"https://host:/\" has an invalid port",
       "в адресе запроса \"https://host:/\" неверный порт"},
      {"https://host:12a/", "the request address \"https://host:12a/\" has an invalid port",
       "в адресе запроса \"https://host:12a/\" неверный порт"},
      {"ftp://host/", "the request address \"ftp://host/\": only https is supported, not \"ftp\"",
       "адрес запроса \"ftp://host/\": поддерживается только https, а не \"ftp\""},
      {"https:/host/", "the request address \"https:/host/\" names no server",
       "в адресе запроса \"https:/host/\" не указан сервер"},
      {"localhost/x", "the request address \"localhost/x\" names no protocol",
       "в адресе запроса \"localhost/x\" не указан протокол"},
      {"https://user@host/", "the request address \"https://user@host/\" may not contain a user name",
       "адрес запроса \"https://user@host/\" не может содержать имя пользователя"},
      {"https://ho_st!/", "the request address \"https://ho_st!/\" has an invalid server name",
       "в адресе запроса \"https://ho_st!/\" недопустимое имя сервера"},
      {"https://host\t/", "the request address \"https://host\\t/\" contains a space or a control character",
       "адрес запроса \"https://host\\t/\" содержит пробел или управляющий символ"},
      {"https://ho\x7Fst/", "the request address \"https://ho\\x7fst/\" contains a space or a control character",
       "адрес запроса \"https://ho\\x7fst/\" содержит пробел или управляющий символ"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    auto parsed = parseRequestURL(b.url);
    ASSERT_TRUE(parsed.err);
    EXPECT_NE(as<urlErrorValue>(parsed.err), nullptr);
    EXPECT_EQ(errorText("en", parsed.err), b.english);
    EXPECT_EQ(errorText("ru", parsed.err), b.russian);
  }
}

// The server sees exactly one header of ours, and no cookie comes back
// even after the server set one.
TEST_F(servedTree, SendsOnlyTheUserAgentOfItsOwn) {
  origin->addHeader(originCatalog(), "Set-Cookie: session=secret; Path=/");
  for (int i = 0; i < 2; ++i) {
    auto got = getUpdateDirect(context::background(), updateBaseURL(opts) + "client-manifest.json", opts);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(readAll(got.value->body(), 1 << 20).value, tree->catalog);
  }
  auto heads = origin->requestHeads(originCatalog());
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    std::string requestLine;
    auto headers = headerLines(head, &requestLine);
    EXPECT_EQ(requestLine, "GET /downloads/duskmoore-update/client-manifest.json HTTP/1.1");
    ASSERT_EQ(headers.count("user-agent"), 1u);
    EXPECT_EQ(headers.find("user-agent")->second, "Kestrova-Duskmoore-Updater/1.0");
    ASSERT_EQ(headers.count("host"), 1u);
    EXPECT_EQ(headers.find("host")->second, "localhost:" + std::to_string(origin->port()));
    // Host and Connection belong to the protocol; nothing else may appear
    // (no Accept, no Cookie, no Referer, no Accept-Encoding).
    for (const auto& [name, value] : headers) {
      EXPECT_TRUE(name == "user-agent" || name == "host" || name == "connection") << name << ": " << value;
    }
  }
}

TEST_F(servedTree, UntrustedCertificateIsRefused) {
  testServer::options untrusted;
  untrusted.untrusted = true;
  testServer stranger(tree->dir.path(), untrusted);
  ASSERT_FALSE(stranger.startError()) << stranger.startError().message();
  const std::string url = stranger.url() + "downloads/duskmoore-update/client-manifest.json";
  auto sent = sharedHttpClient().get(context::background(), url, opts.http);
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(isTlsFailure(sent.err)) << sent.err.message();
  auto got = getUpdateDirect(context::background(), url, opts);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(is(got.err, errServerUnavailable));
  EXPECT_EQ(got.err.message(), "сервер обновлений недоступен: " + sent.err.message());
  EXPECT_EQ(stranger.count(originCatalog()), 0);

  // The trusted server over the same tree is fine.
  auto trusted = getUpdateDirect(context::background(), updateBaseURL(opts) + "client-manifest.json", opts);
  EXPECT_FALSE(trusted.err) << trusted.err.message();
  EXPECT_FALSE(isTlsFailure(trusted.err));
}

#ifndef _WIN32
// The CA a request trusts is a setting of that request: the same server is
// refused by a request whose settings name none (under Wine the test CA is
// in the prefix's store for every request instead).
TEST_F(servedTree, TrustedCaIsASettingOfTheRequest) {
  const std::string url = updateBaseURL(opts) + "client-manifest.json";
  auto without = sharedHttpClient().get(context::background(), url, httpSettings{});
  ASSERT_TRUE(without.err);
  EXPECT_TRUE(isTlsFailure(without.err)) << without.err.message();
  auto with = sharedHttpClient().get(context::background(), url, opts.http);
  EXPECT_FALSE(with.err) << with.err.message();
}
#endif

// Bodies arrive whole and in order, with their declared length, also when
// the server sends more than the file holds.
TEST_F(servedTree, BodiesArriveWholeWithTheirLength) {
  tree->dir.write("downloads/big.bin", pattern(3 * 1024 * 1024 + 5, 3));
  struct row {
    const char* name;
    std::string path;
    std::int64_t extra;
    std::string expected;
  } rows[] = {
      {"large", "/downloads/big.bin", 0, pattern(3 * 1024 * 1024 + 5, 3)},
      {"empty", "/downloads/empty", 0, ""},
      {"more than the file", originObject(), 1, tree->object + "!"},
  };
  tree->dir.write("downloads/empty", "");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.extra > 0) origin->sendExtra(r.path, r.extra);
    auto got = getUpdateDirect(context::background(), origin->url() + r.path.substr(1), opts);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value->contentLength(), static_cast<std::int64_t>(r.expected.size()));
    // Small reads as well as large ones.
    std::string body;
    char buffer[100 * 1024];
    for (std::size_t size = 1;; size = std::min<std::size_t>(size * 3, sizeof buffer)) {
      readResult part = got.value->body().read(buffer, size);
      ASSERT_FALSE(part.err) << part.err.message();
      if (part.count == 0) break;
      body.append(buffer, part.count);
    }
    EXPECT_TRUE(body == r.expected) << "received " << body.size() << " of " << r.expected.size() << " bytes";
    got.value->close();
    readResult closed = got.value->body().read(buffer, 10);
    EXPECT_TRUE(closed.err);
  }
}

// The overall request limit covers the body, not only the connection.
TEST_F(servedTree, RequestLimitCoversTheBody) {
  opts.http.overallLimit = 1500ms;
  origin->stallAfter(originObject(), 10);
  auto got = getUpdateDirect(context::background(), origin->url() + originObject().substr(1), opts);
  ASSERT_FALSE(got.err) << got.err.message();
  networkReader network(context::background(), got.value->body());
  auto body = readAll(network, 1 << 22);
  ASSERT_TRUE(body.err);
  EXPECT_TRUE(is(body.err, errServerUnavailable)) << body.err.message();
  EXPECT_FALSE(isContextError(body.err));
  EXPECT_EQ(body.value, tree->object.substr(0, 10));

  // Before the headers it is a sending failure.
  origin->stallAfter(originCatalog(), -1);
  auto waiting = getUpdateDirect(context::background(), updateBaseURL(opts) + "client-manifest.json", opts);
  ASSERT_TRUE(waiting.err);
  EXPECT_TRUE(is(waiting.err, errServerUnavailable)) << waiting.err.message();
}

// Two requests at once from two threads through the one shared client.
TEST_F(servedTree, SharedClientServesThreadsAtOnce) {
  origin->stallAfter(originCatalog(), -1);
  auto run = withCancel(context::background());
  error stalledErr;
  std::thread waiting([&] { stalledErr = getUpdateDirect(run.ctx, updateBaseURL(opts) + "client-manifest.json", opts).err; });
  for (int i = 0; i < 1000 && origin->count(originCatalog()) == 0; ++i) std::this_thread::sleep_for(10ms);
  auto got = getUpdate(context::background(), objectURL(), opts);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(readAll(got.value->body(), 1 << 22).value, tree->object);
  run.cancel();
  waiting.join();
  EXPECT_EQ(stalledErr, errCanceled);
}


// Many requests at once through the shared client while others beside them
// are abandoned: cancelled mid-body, closed mid-body, cut by the server,
// stalled before the answer. Abandoned requests must not touch the
// connections of their neighbours: every request that should succeed gets
// its whole body.
TEST_F(servedTree, AbandonedRequestsLeaveTheirNeighboursAlone) {
  constexpr int goodPaths = 6;
  for (int i = 0; i < goodPaths; ++i) {
    tree->dir.write("downloads/many/good-" + std::to_string(i), pattern(200 * 1024 + i, static_cast<char>(i)));
  }
  tree->dir.write("downloads/many/stalled", pattern(400 * 1024, 1));
  tree->dir.write("downloads/many/cut", pattern(400 * 1024, 2));
  tree->dir.write("downloads/many/closed", pattern(2 * 1024 * 1024, 3));
  tree->dir.write("downloads/many/silent", "never");
  origin->stallAfter("/downloads/many/stalled", 64 * 1024);
  origin->resetAfter("/downloads/many/cut", 100 * 1024);
  origin->stallAfter("/downloads/many/silent", -1);

  enum class kind { good, cancelled, closed, cut, silent };
  std::mutex mu;
  int good = 0;
  std::vector<std::string> failures;
  auto one = [&](kind k, int i) {
    const std::string base = origin->url() + "downloads/many/";
    if (k == kind::good) {
      const std::string url = base + "good-" + std::to_string(i % goodPaths);
      auto got = sharedHttpClient().get(context::background(), url, opts.http);
      std::string body;
      error err = got.err;
      if (!err && got.value->status() != 200) err = newError("status " + std::to_string(got.value->status()));
      if (!err) {
        auto all = readAll(got.value->body(), 1 << 22);
        err = all.err;
        body = all.value;
      }
      std::lock_guard lock(mu);
      if (err) {
        failures.push_back(err.message());
      } else if (body != pattern(200 * 1024 + i % goodPaths, static_cast<char>(i % goodPaths))) {
        failures.push_back("a body of " + std::to_string(body.size()) + " bytes that differs");
      } else {
        ++good;
      }
      return;
    }
    // The others end early, each in its own way; how they end is not the point.
    auto run = withTimeout(context::background(), std::chrono::milliseconds(30 + (i * 37) % 120));
    const char* name = k == kind::cancelled ? "stalled" : k == kind::closed ? "closed" : k == kind::cut ? "cut" : "silent";
    auto got = sharedHttpClient().get(run.ctx, base + name, opts.http);
    if (got.err) return;
    char buffer[16 * 1024];
    if (k == kind::closed) {
      got.value->body().read(buffer, sizeof buffer);
      got.value->close();
      return;
    }
    while (got.value->body().read(buffer, sizeof buffer).count > 0) {
    }
  };

  constexpr int rounds = 10;
  const kind mix[] = {kind::good, kind::cancelled, kind::good,   kind::closed, kind::good,
                      kind::cut,  kind::good,      kind::silent, kind::good,   kind::cancelled};
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    int n = 0;
    for (kind k : mix) threads.emplace_back(one, k, round * 10 + n++);
    for (std::thread& t : threads) t.join();
  }
  std::string shown;
  for (std::size_t i = 0; i < failures.size() && i < 10; ++i) shown += "\n  " + failures[i];
  EXPECT_EQ(good, rounds * 5) << failures.size() << " failed, among them:" << shown;
}

#if !defined(_WIN32)
// libcurl brings GnuTLS along (through librtmp) without ever using it; the
// program tells GnuTLS not to start itself as it is loaded.
TEST(NativeTransport, GnuTlsIsToldNotToStartItself) {
  void* gnutls = dlopen("libgnutls.so.30", RTLD_NOW | RTLD_NOLOAD);
  if (gnutls == nullptr) GTEST_SKIP() << "GnuTLS is not loaded into this process";
  dlclose(gnutls);
  using skipHook = int (*)();
  auto skip = reinterpret_cast<skipHook>(dlsym(RTLD_DEFAULT, "_gnutls_global_init_skip"));
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip(), 1) << "GnuTLS's own hook, not the program's, is found first";
}
#endif

}  // namespace
}  // namespace kestrova::servertest
