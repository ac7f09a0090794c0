#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/envelope.h"
#include "core/envelope.h"

namespace kestrova {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256Hasher h;
  const std::string chunk = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  h.update(chunk.data(), 10);
  h.update(chunk.data() + 10, chunk.size() - 10);
  EXPECT_EQ(h.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Asking again gives the same digest, in either form.
  EXPECT_EQ(h.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.digest()[0], 0x24);
  EXPECT_EQ(h.digest()[31], 0xc1);
}

TEST(Sha256, StreamsAReaderInChunks) {
  // A million 'a's, read through a reader that hands out odd-sized pieces.
  class pieces final : public reader {
   public:
    readResult read(char* buffer, std::size_t size) override {
      std::size_t n = std::min<std::size_t>({size, 7777, left_});
      std::fill(buffer, buffer + n, 'a');
      left_ -= n;
      return {n, {}};
    }

   private:
    std::size_t left_ = 1000000;
  } source;
  result<std::string> d = sha256Of(source);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PassesReadErrorsOn) {
  class failing final : public reader {
   public:
    readResult read(char*, std::size_t) override { return {0, newError("disk gone")}; }
  } source;
  result<std::string> d = sha256Of(source);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.message(), "disk gone");
}

std::string unhex(std::string_view h) {
  result<std::string> r = decodeHex(h);
  EXPECT_FALSE(r.err) << h;
  return r.value;
}

struct rfcVector {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1.
const rfcVector rfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, FollowsTheReferenceVectors) {
  for (const rfcVector& v : rfcVectors) {
    const std::string seed = unhex(v.seed);
    const std::string pub = unhex(v.publicKey);
    const std::string msg = unhex(v.message);
    const std::string sig = unhex(v.signature);
    result<std::string> derived = ed25519PublicFromSeed(seed);
    ASSERT_FALSE(derived.err) << derived.err.message();
    EXPECT_EQ(encodeHex(derived.value), v.publicKey);
    result<std::string> made = ed25519Sign(seed, msg);
    ASSERT_FALSE(made.err) << made.err.message();
    EXPECT_EQ(encodeHex(made.value), v.signature);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << v.publicKey;

    std::string otherMessage = msg + "x";
    EXPECT_FALSE(ed25519Verify(pub, otherMessage, sig));
    std::string flipped = sig;
    flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
    EXPECT_FALSE(ed25519Verify(pub, msg, flipped));
    EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig));
  }
}

// Adds the group order to the S half of a signature (little-endian).
std::string addGroupOrder(std::string sig) {
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519, RefusesSignaturesWhoseScalarIsNotReduced) {
  for (const rfcVector& v : rfcVectors) {
    const std::string sig = unhex(v.signature);
    const std::string malleable = addGroupOrder(sig);
    ASSERT_NE(malleable, sig);
    EXPECT_FALSE(ed25519Verify(unhex(v.publicKey), unhex(v.message), malleable)) << v.publicKey;
  }
  // S equal to the order itself, and all ones.
  std::string sig = unhex(rfcVectors[0].signature);
  std::string s = sig.substr(0, 32) + std::string(32, '\xFF');
  EXPECT_FALSE(ed25519Verify(unhex(rfcVectors[0].publicKey), "", s));
}

// Every encoding of a point of order 1, 2, 4 or 8, with either sign bit, and
// the two non-canonical ones of y = 0 and y = 1.
const char* const smallOrderKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

TEST(Ed25519, RefusesKeysOfSmallOrder) {
  // With the neutral element as key, R = encoding of the base point and
  // S = 1 satisfy the verification equation for every message.
  const std::string forged =
      unhex("5866666666666666666666666666666666666666666666666666666666666666"
            "0100000000000000000000000000000000000000000000000000000000000000");
  for (const char* key : smallOrderKeys) {
    const std::string k = unhex(key);
    EXPECT_TRUE(ed25519SmallOrderKey(k)) << key;
    EXPECT_FALSE(ed25519Verify(k, "any message", forged)) << key;
    EXPECT_FALSE(ed25519Verify(k, "", unhex(rfcVectors[0].signature))) << key;
  }
  for (const rfcVector& v : rfcVectors) EXPECT_FALSE(ed25519SmallOrderKey(unhex(v.publicKey)));
}

TEST(Ed25519, RefusesNonCanonicalKeys) {
  const char* keys[] = {
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 2
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* key : keys) {
    EXPECT_FALSE(ed25519CanonicalKey(unhex(key))) << key;
    EXPECT_FALSE(ed25519Verify(unhex(key), "", unhex(rfcVectors[0].signature))) << key;
  }
  EXPECT_TRUE(ed25519CanonicalKey(unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  result<ed25519KeyPair> a = ed25519Generate();
  result<ed25519KeyPair> b = ed25519Generate();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  ASSERT_EQ(a.value.seed.size(), 32u);
  ASSERT_EQ(a.value.publicKey.size(), 32u);
  EXPECT_NE(a.value.seed, b.value.seed);
  EXPECT_EQ(ed25519PublicFromSeed(a.value.seed).value, a.value.publicKey);

  const std::string message(100000, 'm');
  result<std::string> sig = ed25519Sign(a.value.seed, message);
  ASSERT_FALSE(sig.err);
  EXPECT_TRUE(ed25519Verify(a.value.publicKey, message, sig.value));
  EXPECT_FALSE(ed25519Verify(b.value.publicKey, message, sig.value));
  EXPECT_TRUE(ed25519Sign("short", message).err);
}

// libgcrypt's own EdDSA, usable only for messages below 64 KiB.
std::string librarySign(const std::string& seed, const std::string& message) {
  gcry_sexp_t key = nullptr;
  gcry_sexp_t data = nullptr;
  gcry_sexp_t sig = nullptr;
  std::string out;
  if (gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed.data()) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) == 0 &&
      gcry_pk_sign(&sig, data, key) == 0) {
    for (const char* token : {"r", "s"}) {
      gcry_sexp_t part = gcry_sexp_find_token(sig, token, 0);
      std::size_t n = 0;
      const char* d = gcry_sexp_nth_data(part, 1, &n);
      out.append(d, n);
      gcry_sexp_release(part);
    }
  }
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  gcry_sexp_release(key);
  return out;
}

TEST(Ed25519, AgreesWithTheLibraryOnShortMessages) {
  initCrypto();
  for (std::size_t length : {0u, 1u, 32u, 63u, 64u, 65u, 1000u, 60000u}) {
    result<ed25519KeyPair> pair = ed25519Generate();
    ASSERT_FALSE(pair.err);
    std::string message(length, '\0');
    gcry_randomize(message.data(), message.size(), GCRY_WEAK_RANDOM);
    result<std::string> ours = ed25519Sign(pair.value.seed, message);
    ASSERT_FALSE(ours.err);
    EXPECT_EQ(encodeHex(ours.value), encodeHex(librarySign(pair.value.seed, message))) << length;
  }
}

TEST(Ed25519, SignsAndVerifiesMessagesOfEnvelopeSize) {
  result<ed25519KeyPair> pair = ed25519Generate();
  ASSERT_FALSE(pair.err);
  for (std::size_t length : {65536u, 65537u, 1048576u, 4194304u}) {
    std::string message(length, 'c');
    message[length / 2] = 'x';
    result<std::string> sig = ed25519Sign(pair.value.seed, message);
    ASSERT_FALSE(sig.err);
    EXPECT_TRUE(ed25519Verify(pair.value.publicKey, message, sig.value)) << length;
    message[length - 1] = 'd';
    EXPECT_FALSE(ed25519Verify(pair.value.publicKey, message, sig.value)) << length;
  }
}

}  // namespace
}  // namespace kestrova
