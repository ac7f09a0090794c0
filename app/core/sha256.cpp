#include "core/sha256.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "text/hex.h"

namespace kestrova {
struct sha256Hasher::impl {
  gcry_md_hd_t md = nullptr;
  bool finished = false;
  ~impl() { gcry_md_close(md); }
  const unsigned char* finish() {
    finished = true;
    return gcry_md_read(md, GCRY_MD_SHA256);
  }
};

sha256Hasher::sha256Hasher() : impl_(std::make_unique<impl>()) {
  initCrypto();
  // Opening a built-in algorithm fails only when memory runs out, and
  // there is no way to go on hashing without it.
  if (gcry_md_open(&impl_->md, GCRY_MD_SHA256, 0) != 0) std::abort();
}

sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::update(const void* data, std::size_t size) {
  // libgcrypt would go on from its finished state and yield a digest of
  // nothing in particular: a caller that does this has a bug to find.
  if (impl_->finished) std::abort();
  gcry_md_write(impl_->md, data, size);
}

std::array<std::uint8_t, 32> sha256Hasher::digest() {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), impl_->finish(), out.size());
  return out;
}

std::string sha256Hasher::hexDigest() {
  return encodeHex(std::string_view(reinterpret_cast<const char*>(impl_->finish()), 32));
}

std::string sha256Hex(std::string_view data) {
  initCrypto();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return encodeHex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

result<std::string> sha256Of(const context& ctx, reader& source) {
  sha256Hasher h;
  std::vector<char> buffer(sha256ReadSize);
  for (;;) {
    if (error e = ctx.err()) return {{}, e};
    readResult r = source.read(buffer.data(), buffer.size());
    if (r.count > 0) h.update(buffer.data(), r.count);
    if (r.err) return {{}, r.err};
    if (r.count == 0) return {h.hexDigest(), {}};
  }
}

}  // namespace kestrova
