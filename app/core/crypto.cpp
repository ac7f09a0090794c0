#include "core/crypto.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kestrova {
namespace {

// Owners for libgcrypt's handles.
struct sexp {
  gcry_sexp_t h = nullptr;
  sexp() = default;
  sexp(const sexp&) = delete;
  sexp& operator=(const sexp&) = delete;
  ~sexp() { gcry_sexp_release(h); }
};

struct ecContext {
  gcry_ctx_t h = nullptr;
  ecContext() = default;
  ecContext(const ecContext&) = delete;
  ecContext& operator=(const ecContext&) = delete;
  ~ecContext() { gcry_ctx_release(h); }
};

struct mpi {
  gcry_mpi_t h = nullptr;
  mpi() = default;
  mpi(const mpi&) = delete;
  mpi& operator=(const mpi&) = delete;
  ~mpi() { gcry_mpi_release(h); }
};

error cryptoError(const char* what, gcry_error_t e) {
  return newError(std::string("libgcrypt: ") + what + ": " + gcry_strerror(e));
}

const char hexDigits[] = "0123456789abcdef";

std::string toHex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hexDigits[p[i] >> 4];
    out[2 * i + 1] = hexDigits[p[i] & 0x0F];
  }
  return out;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian as the scalar S of a signature is encoded.
constexpr unsigned char groupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares two 32-byte little-endian numbers: true when a < b.
bool lessLittleEndian(const unsigned char* a, const unsigned char* b, unsigned char topMask = 0xFF) {
  for (int i = 31; i >= 0; --i) {
    const unsigned char x = i == 31 ? static_cast<unsigned char>(a[i] & topMask) : a[i];
    if (x != b[i]) return x < b[i];
  }
  return false;
}

// The field prime p = 2^255 - 19, little-endian.
constexpr unsigned char fieldPrime[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// The y coordinates of the points of order 1, 2, 4 and 8, and the
// non-canonical encodings p and p + 1 of y = 0 and y = 1. A key is of small
// order when its y (sign bit cleared) is one of these.
constexpr unsigned char smallOrderY[][32] = {
    // y = 0: order 4
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // y = 1: the neutral element
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = p - 1: order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p: 0 written non-canonically
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p + 1: 1 written non-canonically
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The 32-byte EdDSA encoding from a libgcrypt point value, which may carry
// the 0x40 prefix of its compact form.
result<std::string> pointBytes(gcry_mpi_t value) {
  std::vector<unsigned char> buf;
  if (gcry_mpi_get_flag(value, GCRYMPI_FLAG_OPAQUE)) {
    unsigned int bits = 0;
    const auto* p = static_cast<const unsigned char*>(gcry_mpi_get_opaque(value, &bits));
    if (p != nullptr) buf.assign(p, p + (bits + 7) / 8);
  } else {
    unsigned char tmp[64];
    std::size_t n = 0;
    if (gcry_error_t e = gcry_mpi_print(GCRYMPI_FMT_USG, tmp, sizeof tmp, &n, value)) {
      return {{}, cryptoError("public key", e)};
    }
    buf.assign(tmp, tmp + n);
  }
  if (buf.size() == 33 && buf[0] == 0x40) buf.erase(buf.begin());
  if (buf.size() != 32) return {{}, newError("libgcrypt: unexpected public key length")};
  return {std::string(buf.begin(), buf.end()), {}};
}

}  // namespace

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(GCRYPT_VERSION);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct sha256Hasher::impl {
  gcry_md_hd_t md = nullptr;
  ~impl() { gcry_md_close(md); }
};

sha256Hasher::sha256Hasher() : impl_(std::make_unique<impl>()) {
  initCrypto();
  // Opening a built-in algorithm fails only when memory runs out, and
  // there is no way to go on hashing without it.
  if (gcry_md_open(&impl_->md, GCRY_MD_SHA256, 0) != 0) std::abort();
}

sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::update(const void* data, std::size_t size) { gcry_md_write(impl_->md, data, size); }

std::array<std::uint8_t, 32> sha256Hasher::digest() {
  std::array<std::uint8_t, 32> out{};
  const unsigned char* d = gcry_md_read(impl_->md, GCRY_MD_SHA256);
  std::memcpy(out.data(), d, out.size());
  return out;
}

std::string sha256Hasher::hexDigest() {
  const unsigned char* d = gcry_md_read(impl_->md, GCRY_MD_SHA256);
  return toHex(d, 32);
}

std::string sha256Hex(std::string_view data) {
  initCrypto();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return toHex(d, sizeof d);
}

result<std::string> sha256Of(reader& source) {
  sha256Hasher h;
  std::vector<char> buffer(sha256ReadSize);
  for (;;) {
    readResult r = source.read(buffer.data(), buffer.size());
    if (r.count > 0) h.update(buffer.data(), r.count);
    if (r.err) return {{}, r.err};
    if (r.count == 0) return {h.hexDigest(), {}};
  }
}

bool ed25519SmallOrderKey(std::string_view publicKey32) {
  if (publicKey32.size() != 32) return false;
  const unsigned char* k = bytes(publicKey32);
  for (const auto& y : smallOrderY) {
    if (std::memcmp(k, y, 31) == 0 && (k[31] & 0x7F) == y[31]) return true;
  }
  return false;
}

bool ed25519CanonicalKey(std::string_view publicKey32) {
  return publicKey32.size() == 32 && lessLittleEndian(bytes(publicKey32), fieldPrime, 0x7F);
}

bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64) {
  initCrypto();
  if (publicKey32.size() != 32 || signature64.size() != 64) return false;
  // Refused before libgcrypt sees them: keys of small order (libgcrypt
  // accepts some and aborts on others), keys whose y is not below p, and
  // signatures whose S is not below the group order.
  if (ed25519SmallOrderKey(publicKey32) || !ed25519CanonicalKey(publicKey32)) return false;
  const unsigned char* sig = bytes(signature64);
  if (!lessLittleEndian(sig + 32, groupOrder)) return false;
  if (message.size() > 0x7FFFFFFF) return false;

  sexp key;
  sexp data;
  sexp sigval;
  if (gcry_sexp_build(&key.h, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      publicKey32.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&data.h, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&sigval.h, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature64.data(), 32,
                      signature64.data() + 32) != 0) {
    return false;
  }
  return gcry_pk_verify(sigval.h, data.h, key.h) == 0;
}

result<std::string> ed25519PublicFromSeed(std::string_view seed32) {
  initCrypto();
  if (seed32.size() != 32) return {{}, newError("ed25519: a private key seed has 32 bytes")};
  sexp key;
  if (gcry_error_t e =
          gcry_sexp_build(&key.h, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed32.data())) {
    return {{}, cryptoError("private key", e)};
  }
  ecContext ctx;
  if (gcry_error_t e = gcry_mpi_ec_new(&ctx.h, key.h, nullptr)) return {{}, cryptoError("curve", e)};
  mpi q;
  q.h = gcry_mpi_ec_get_mpi("q@eddsa", ctx.h, 1);
  if (q.h == nullptr) return {{}, newError("libgcrypt: cannot derive the public key")};
  return pointBytes(q.h);
}

result<ed25519KeyPair> ed25519Generate() {
  initCrypto();
  ed25519KeyPair pair;
  pair.seed.resize(32);
  gcry_randomize(pair.seed.data(), pair.seed.size(), GCRY_VERY_STRONG_RANDOM);
  result<std::string> pub = ed25519PublicFromSeed(pair.seed);
  if (pub.err) return {{}, pub.err};
  pair.publicKey = std::move(pub.value);
  return {std::move(pair), {}};
}

result<std::string> ed25519Sign(std::string_view seed32, std::string_view message) {
  initCrypto();
  if (seed32.size() != 32) return {{}, newError("ed25519: a private key seed has 32 bytes")};
  if (message.size() > 0x7FFFFFFF) return {{}, newError("ed25519: message too long")};
  sexp key;
  sexp data;
  sexp sig;
  if (gcry_error_t e =
          gcry_sexp_build(&key.h, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed32.data())) {
    return {{}, cryptoError("private key", e)};
  }
  if (gcry_error_t e = gcry_sexp_build(&data.h, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                       static_cast<int>(message.size()), message.data())) {
    return {{}, cryptoError("message", e)};
  }
  if (gcry_error_t e = gcry_pk_sign(&sig.h, data.h, key.h)) return {{}, cryptoError("sign", e)};
  std::string out;
  for (const char* token : {"r", "s"}) {
    sexp part;
    part.h = gcry_sexp_find_token(sig.h, token, 0);
    std::size_t n = 0;
    const char* d = part.h != nullptr ? gcry_sexp_nth_data(part.h, 1, &n) : nullptr;
    if (d == nullptr || n != 32) return {{}, newError("libgcrypt: malformed signature")};
    out.append(d, n);
  }
  return {std::move(out), {}};
}

}  // namespace kestrova
