#include "core/ed25519.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/secret.h"

namespace kestrova {
namespace {

// An owner of one libgcrypt handle, released with `release` (which accepts
// the null handle).
template <class T, void (*release)(T)>
struct gcryOwner {
  T h = nullptr;
  gcryOwner() = default;
  gcryOwner(const gcryOwner&) = delete;
  gcryOwner& operator=(const gcryOwner&) = delete;
  ~gcryOwner() { release(h); }
};

using sexp = gcryOwner<gcry_sexp_t, gcry_sexp_release>;
using ecContext = gcryOwner<gcry_ctx_t, gcry_ctx_release>;
using mpi = gcryOwner<gcry_mpi_t, gcry_mpi_release>;

error cryptoError(const char* what, gcry_error_t e) {
  return newError(std::string("libgcrypt: ") + what + ": " + gcry_strerror(e));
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


// Ed25519 is built here from libgcrypt's curve arithmetic and streamed
// SHA-512, because libgcrypt's own EdDSA takes the message inside an
// S-expression, which cannot hold 64 KiB or more (longer values are cut and
// later abort the process). Catalogs are far longer than that.

struct point {
  gcry_mpi_point_t h = gcry_mpi_point_new(0);
  point() = default;
  point(const point&) = delete;
  point& operator=(const point&) = delete;
  ~point() { gcry_mpi_point_release(h); }
};

// A big-endian libgcrypt number from little-endian bytes.
gcry_mpi_t fromLittleEndian(const unsigned char* p, std::size_t n) {
  std::vector<unsigned char> be(p, p + n);
  std::reverse(be.begin(), be.end());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0) return nullptr;
  return m;
}

// The same for a secret scalar: flagged secure, so that libgcrypt multiplies
// points by it with its constant-time ladder; the byte copy is wiped.
gcry_mpi_t secretFromLittleEndian(const unsigned char* p, std::size_t n) {
  std::vector<unsigned char> be(p, p + n);
  std::reverse(be.begin(), be.end());
  gcry_mpi_t m = nullptr;
  const bool scanned = gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) == 0;
  std::fill(be.begin(), be.end(), static_cast<unsigned char>(0));
  if (!scanned) return nullptr;
  gcry_mpi_set_flag(m, GCRYMPI_FLAG_SECURE);
  return m;
}

// A number below 2^256 as 32 little-endian bytes.
std::string toLittleEndian32(gcry_mpi_t m) {
  unsigned char be[32];
  std::size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m) != 0) return {};
  std::string out(32, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(be[n - 1 - i]);
  return out;
}

struct edCurve {
  ecContext ctx;
  mpi p;
  mpi n;
  mpi d;
  point g;
  bool ready = false;

  edCurve() {
    if (gcry_mpi_ec_new(&ctx.h, nullptr, "Ed25519") != 0) return;
    p.h = gcry_mpi_ec_get_mpi("p", ctx.h, 1);
    n.h = gcry_mpi_ec_get_mpi("n", ctx.h, 1);
    // libgcrypt keeps the Edwards coefficient d under the name "b".
    d.h = gcry_mpi_ec_get_mpi("b", ctx.h, 1);
    gcry_mpi_point_t base = gcry_mpi_ec_get_point("g", ctx.h, 1);
    if (base == nullptr || p.h == nullptr || n.h == nullptr || d.h == nullptr) {
      gcry_mpi_point_release(base);
      return;
    }
    gcry_mpi_point_release(g.h);
    g.h = base;
    ready = true;
  }
  bool ok() const { return ready; }

  // The 32-byte encoding: y little-endian, the low bit of x on top.
  bool encode(gcry_mpi_point_t pt, std::string& out) const {
    mpi x;
    mpi y;
    x.h = gcry_mpi_new(0);
    y.h = gcry_mpi_new(0);
    if (gcry_mpi_ec_get_affine(x.h, y.h, pt, ctx.h) != 0) return false;
    out = toLittleEndian32(y.h);
    if (out.size() != 32) return false;
    if (gcry_mpi_test_bit(x.h, 0)) out[31] = static_cast<char>(out[31] | 0x80);
    return true;
  }

  // Whether a decoded point satisfies -x^2 + y^2 = 1 + d x^2 y^2, in its
  // projective form (Y^2 - X^2) Z^2 = Z^4 + d X^2 Y^2. libgcrypt's decoder
  // returns a point for every y, also when x^2 has no square root; the
  // check uses plain modular arithmetic on the raw coordinates, because the
  // curve's own routines abort on such points.
  bool onCurve(gcry_mpi_point_t pt) const {
    mpi x;
    mpi y;
    mpi z;
    x.h = gcry_mpi_new(0);
    y.h = gcry_mpi_new(0);
    z.h = gcry_mpi_new(0);
    gcry_mpi_point_get(x.h, y.h, z.h, pt);
    if (gcry_mpi_cmp(x.h, p.h) >= 0 || gcry_mpi_cmp(y.h, p.h) >= 0 || gcry_mpi_cmp(z.h, p.h) >= 0 ||
        gcry_mpi_cmp_ui(z.h, 0) == 0) {
      return false;
    }
    mpi xx;
    mpi yy;
    mpi zz;
    mpi left;
    mpi right;
    xx.h = gcry_mpi_new(0);
    yy.h = gcry_mpi_new(0);
    zz.h = gcry_mpi_new(0);
    left.h = gcry_mpi_new(0);
    right.h = gcry_mpi_new(0);
    gcry_mpi_mulm(xx.h, x.h, x.h, p.h);
    gcry_mpi_mulm(yy.h, y.h, y.h, p.h);
    gcry_mpi_mulm(zz.h, z.h, z.h, p.h);
    gcry_mpi_subm(left.h, yy.h, xx.h, p.h);
    gcry_mpi_mulm(left.h, left.h, zz.h, p.h);
    gcry_mpi_mulm(right.h, d.h, xx.h, p.h);
    gcry_mpi_mulm(right.h, right.h, yy.h, p.h);
    gcry_mpi_mulm(zz.h, zz.h, zz.h, p.h);
    gcry_mpi_addm(right.h, right.h, zz.h, p.h);
    return gcry_mpi_cmp(left.h, right.h) == 0;
  }

  // Strict decoding of a public key: y below p and a point on the curve.
  bool decodeKey(std::string_view publicKey32, gcry_mpi_point_t out) const {
    if (!ed25519CanonicalKey(publicKey32)) return false;
    mpi encoded;
    encoded.h = gcry_mpi_set_opaque_copy(nullptr, publicKey32.data(), 256);
    return encoded.h != nullptr && gcry_mpi_ec_decode_point(out, encoded.h, ctx.h) == 0 && onCurve(out);
  }

  // -(x, y) = (-x, y) on the twisted Edwards curve.
  bool negate(gcry_mpi_point_t pt, gcry_mpi_point_t out) const {
    mpi x;
    mpi y;
    mpi zero;
    mpi one;
    x.h = gcry_mpi_new(0);
    y.h = gcry_mpi_new(0);
    zero.h = gcry_mpi_set_ui(nullptr, 0);
    one.h = gcry_mpi_set_ui(nullptr, 1);
    if (gcry_mpi_ec_get_affine(x.h, y.h, pt, ctx.h) != 0) return false;
    gcry_mpi_subm(x.h, zero.h, x.h, p.h);
    gcry_mpi_point_set(out, x.h, y.h, one.h);
    return true;
  }
};

// SHA-512 over pieces, read out as a little-endian number modulo L.
struct digest512 {
  gcry_md_hd_t md = nullptr;
  digest512() { gcry_md_open(&md, GCRY_MD_SHA512, 0); }
  digest512(const digest512&) = delete;
  digest512& operator=(const digest512&) = delete;
  ~digest512() { gcry_md_close(md); }
  bool ok() const { return md != nullptr; }
  void write(const void* data, std::size_t size) { gcry_md_write(md, data, size); }
  gcry_mpi_t scalar(gcry_mpi_t order) {
    mpi wide;
    wide.h = fromLittleEndian(gcry_md_read(md, GCRY_MD_SHA512), 64);
    if (wide.h == nullptr) return nullptr;
    gcry_mpi_t reduced = gcry_mpi_new(256);
    gcry_mpi_mod(reduced, wide.h, order);
    return reduced;
  }
};

// k = SHA-512(R || A || M) mod L.
gcry_mpi_t challenge(const edCurve& c, std::string_view r, std::string_view a, std::string_view message) {
  digest512 d;
  if (!d.ok()) return nullptr;
  d.write(r.data(), r.size());
  d.write(a.data(), a.size());
  d.write(message.data(), message.size());
  return d.scalar(c.n.h);
}

// libgcrypt fills in what it keeps of the curve the first time a point is
// decoded, without a lock: two threads doing that at once (two update runs
// in one process) leave one copy behind, which LeakSanitizer reports. The
// base point is decoded once before any other decoding.
void decodeFirstAlone() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string base(32, static_cast<char>(0x66));
    base[0] = static_cast<char>(0x58);
    edCurve c;
    point a;
    if (c.ok()) (void)c.decodeKey(base, a.h);
  });
}

}  // namespace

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

bool ed25519PointKey(std::string_view publicKey32) {
  initCrypto();
  decodeFirstAlone();
  if (publicKey32.size() != 32) return false;
  edCurve c;
  point a;
  return c.ok() && c.decodeKey(publicKey32, a.h);
}

bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64) {
  initCrypto();
  decodeFirstAlone();
  if (publicKey32.size() != 32 || signature64.size() != 64) return false;
  // Refused before libgcrypt sees them: keys of small order (libgcrypt
  // accepts some and aborts on others), keys whose y is not below p, and
  // signatures whose S is not below the group order.
  if (ed25519SmallOrderKey(publicKey32) || !ed25519CanonicalKey(publicKey32)) return false;
  const unsigned char* sig = bytes(signature64);
  if (!lessLittleEndian(sig + 32, groupOrder)) return false;

  edCurve c;
  if (!c.ok()) return false;
  point a;
  if (!c.decodeKey(publicKey32, a.h)) return false;

  mpi k;
  k.h = challenge(c, signature64.substr(0, 32), publicKey32, message);
  mpi sScalar;
  sScalar.h = fromLittleEndian(sig + 32, 32);
  if (k.h == nullptr || sScalar.h == nullptr) return false;

  // R must equal [S]B - [k]A; comparing encodings also refuses an R that is
  // not the canonical encoding of a point.
  point sb;
  point ka;
  gcry_mpi_ec_mul(sb.h, sScalar.h, c.g.h, c.ctx.h);
  gcry_mpi_ec_mul(ka.h, k.h, a.h, c.ctx.h);
  point minusKa;
  if (!c.negate(ka.h, minusKa.h)) return false;
  point sum;
  gcry_mpi_ec_add(sum.h, sb.h, minusKa.h, c.ctx.h);
  std::string encoded;
  if (!c.encode(sum.h, encoded)) return false;
  return encoded == signature64.substr(0, 32);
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
  edCurve c;
  if (!c.ok()) return {{}, newError("libgcrypt: Ed25519 is not available")};

  // The expanded private key is wiped on every way out.
  unsigned char h[64];
  struct wipeOnExit {
    unsigned char* bytes;
    std::size_t size;
    ~wipeOnExit() { secureWipe(bytes, size); }
  } wipeH{h, sizeof h};
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed32.data(), seed32.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  mpi a;
  a.h = secretFromLittleEndian(h, 32);
  if (a.h == nullptr) return {{}, newError("libgcrypt: cannot read the private scalar")};
  point bigA;
  gcry_mpi_ec_mul(bigA.h, a.h, c.g.h, c.ctx.h);
  std::string encodedA;
  if (!c.encode(bigA.h, encodedA)) return {{}, newError("libgcrypt: Ed25519 point encoding failed")};

  // r = H(prefix || M) mod L, R = [r]B.
  mpi r;
  {
    digest512 d;
    if (!d.ok()) return {{}, newError("libgcrypt: SHA-512 is not available")};
    d.write(h + 32, 32);
    d.write(message.data(), message.size());
    r.h = d.scalar(c.n.h);
  }
  if (r.h == nullptr) return {{}, newError("libgcrypt: SHA-512 is not available")};
  gcry_mpi_set_flag(r.h, GCRYMPI_FLAG_SECURE);
  point bigR;
  gcry_mpi_ec_mul(bigR.h, r.h, c.g.h, c.ctx.h);
  std::string encodedR;
  if (!c.encode(bigR.h, encodedR)) return {{}, newError("libgcrypt: Ed25519 point encoding failed")};

  // S = (r + k * a) mod L with k = H(R || A || M).
  mpi k;
  k.h = challenge(c, encodedR, encodedA, message);
  mpi sScalar;
  sScalar.h = gcry_mpi_new(256);
  gcry_mpi_mulm(sScalar.h, k.h, a.h, c.n.h);
  gcry_mpi_addm(sScalar.h, sScalar.h, r.h, c.n.h);
  return {encodedR + toLittleEndian32(sScalar.h), {}};
}

}  // namespace kestrova

