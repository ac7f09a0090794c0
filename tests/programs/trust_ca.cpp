// trust_ca: makes WinHTTP in this Wine prefix (or on this Windows account)
// trust a test CA, or stops trusting it.
//
//   trust_ca add FILE      add the certificate (PEM or DER) to the current
//                          user's Root store, replacing an equal one
//   trust_ca remove FILE   remove it again (absent is fine)
//   trust_ca check FILE    exit 0 when it is in the store, 1 when not
//
// Exit codes: 0 done, 1 failed (or not trusted, for check), 2 usage.
#include <cstdio>
#include <string>

#include "support/ca_store.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
#ifdef _WIN32
  using namespace kestrova;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  auto arg = [&](int i) {
    std::wstring w(argv[i]);
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
  };
  if (argv == nullptr || argc != 3) {
    say("usage: trust_ca add|remove|check FILE");
    return 2;
  }
  std::string command = arg(1);
  std::string file = arg(2);
  LocalFree(argv);
  if (command == "add") {
    if (error e = test::trustCertificate(file)) {
      say("trust_ca: " + e.message());
      return 1;
    }
    say("trusted " + file);
    return 0;
  }
  if (command == "remove") {
    if (error e = test::untrustCertificate(file)) {
      say("trust_ca: " + e.message());
      return 1;
    }
    say("removed " + file);
    return 0;
  }
  if (command == "check") {
    auto trusted = test::isCertificateTrusted(file);
    if (trusted.err) {
      say("trust_ca: " + trusted.err.message());
      return 1;
    }
    say(std::string(trusted.value ? "trusted " : "not trusted ") + file);
    return trusted.value ? 0 : 1;
  }
  say("usage: trust_ca add|remove|check FILE");
  return 2;
#else
  say("trust_ca is a Windows program");
  return 2;
#endif
}
