/*
 * Adds, removes and looks up one certificate in the current user's Windows Root store. Each public
 * Windows function first reduces the file to DER bytes, then opens the store through a scoped
 * handle; removal and lookup go on to search it for that same certificate. Failures come back as
 * error values that carry the Windows error code where a system call failed. Builds for other
 * systems return a fixed error from every function.
 */
#include "support/ca_store.h"

#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>

#include <vector>

namespace kestrova::test {
namespace {

// Converts UTF-8 in two passes, one to measure and one to fill. Empty text returns early because
// MultiByteToWideChar rejects a length of zero.
std::wstring toWide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Reads the thread's last error, so call it straight after the failing call, before any cleanup.
// With code 2, "open a.pem" becomes "open a.pem: error 2".
error lastError(const std::string& what) {
  DWORD code = GetLastError();
  return systemError(static_cast<long>(code), what + ": error " + std::to_string(code));
}

// The certificate's DER bytes; PEM text is decoded.
result<std::vector<BYTE>> readCertificate(const std::string& path) {
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastError("open " + path)};
  std::vector<BYTE> data;
  BYTE buffer[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      // The error is captured before CloseHandle, which may overwrite the last error code.
      error e = lastError("read " + path);
      CloseHandle(h);
      return {{}, e};
    }
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
    // The limit is 1 MiB: exactly 1048576 bytes pass, one more fails. Checking after each chunk
    // keeps the buffer at most 16 KiB above the limit.
    if (data.size() > (1u << 20)) {
      CloseHandle(h);
      return {{}, newError(path + ": too large for a certificate")};
    }
  }
  CloseHandle(h);
  static const char begin[] = "-----BEGIN";
  // Only the first 4096 bytes are searched, which leaves room for text ahead of the PEM header.
  // Without a marker there, the bytes are returned unchanged as DER and not validated here.
  std::string head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 4096)));
  if (head.find(begin) == std::string::npos) return {std::move(data), {}};
  DWORD size = 0;
  // With a null buffer this call only reports the decoded size, which the second call needs for
  // its output.
  if (!CryptStringToBinaryA(reinterpret_cast<const char*>(data.data()), static_cast<DWORD>(data.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return {{}, lastError(path + ": not a PEM certificate")};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(reinterpret_cast<const char*>(data.data()), static_cast<DWORD>(data.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return {{}, lastError(path + ": not a PEM certificate")};
  }
  // The second call sets size to the bytes actually written, so the vector is trimmed to match.
  der.resize(size);
  return {std::move(der), {}};
}

// Owns the store handle for one operation. Copying is disabled because two owners would close the
// same handle twice. Opening can fail, so callers check get() for null first.
class rootStore {
 public:
  rootStore()
      : h_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT")) {}
  ~rootStore() {
    if (h_ != nullptr) CertCloseStore(h_, 0);
  }
  rootStore(const rootStore&) = delete;
  rootStore& operator=(const rootStore&) = delete;
  HCERTSTORE get() const { return h_; }

 private:
  HCERTSTORE h_;
};

// The store's copy of the certificate, or null.
PCCERT_CONTEXT findIn(HCERTSTORE store, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT wanted =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (wanted == nullptr) return nullptr;
  // Looks for an exact match, not merely the same subject. The result is a separate reference that
  // the caller must free or hand to the delete call.
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  return found;
}

}  // namespace

error trustCertificate(const std::string& path) {
  auto der = readCertificate(path);
  if (der.err) return der.err;
  rootStore store;
  if (store.get() == nullptr) return lastError("open the Root store");
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.value.data(),
                                        static_cast<DWORD>(der.value.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                        nullptr)) {
    return lastError("add " + path + " to the Root store");
  }
  CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
  return {};
}

error untrustCertificate(const std::string& path) {
  auto der = readCertificate(path);
  if (der.err) return der.err;
  rootStore store;
  if (store.get() == nullptr) return lastError("open the Root store");
  PCCERT_CONTEXT found = findIn(store.get(), der.value);
  // Nothing to remove counts as success, so the removal can be repeated.
  if (found == nullptr) return {};
  // Deleting frees `found`; the commit makes the removal reach the registry
  // even while another handle holds the store open.
  if (!CertDeleteCertificateFromStore(found)) return lastError("remove " + path + " from the Root store");
  if (!CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    return lastError("commit the Root store");
  }
  return {};
}

result<bool> isCertificateTrusted(const std::string& path) {
  auto der = readCertificate(path);
  if (der.err) return {false, der.err};
  rootStore store;
  if (store.get() == nullptr) return {false, lastError("open the Root store")};
  PCCERT_CONTEXT found = findIn(store.get(), der.value);
  // Not found is a normal answer: false with an empty error, unlike the failures above.
  if (found == nullptr) return {false, {}};
  CertFreeCertificateContext(found);
  return {true, {}};
}

}  // namespace kestrova::test

#else

namespace kestrova::test {

error trustCertificate(const std::string&) { return newError("the Windows certificate store exists only on Windows"); }
error untrustCertificate(const std::string&) {
  return newError("the Windows certificate store exists only on Windows");
}
result<bool> isCertificateTrusted(const std::string&) {
  return {false, newError("the Windows certificate store exists only on Windows")};
}

}  // namespace kestrova::test

#endif
