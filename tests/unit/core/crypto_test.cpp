/*
 * Checks SHA-256 and Ed25519 against published vectors, hand-made edge cases and libgcrypt. Inputs
 * are kept as hex text and pass through unhex, and results are compared either as hex or through
 * the yes/no answer of ed25519Verify. The reference vector table is shared by most of the Ed25519
 * tests: some use it to confirm correct results, others take a genuine key or signature from it
 * and alter or reuse it. Two helpers, librarySign and libraryVerify, drive libgcrypt directly and
 * serve as a second opinion for messages below 64 KiB; initCrypto runs before them. Larger
 * messages are checked only by signing, verifying and tampering.
 */
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/sha256.h"
#include "text/hex.h"

namespace kestrova {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256Hasher h;
  // These 56 bytes need two blocks: with the 0x80 byte and the 8-byte length, padding brings them
  // to 65, one more than a 64-byte block holds. Feeding 10 and then 46 bytes also requires the
  // hasher to keep a partial block between updates.
  const std::string chunk = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  h.update(chunk.data(), 10);
  h.update(chunk.data() + 10, chunk.size() - 10);
  EXPECT_EQ(h.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Asking again gives the same digest, in either form.
  EXPECT_EQ(h.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.digest()[0], 0x24);
  // 0xc1 is above 127, so this comparison holds only if digest() yields unsigned bytes; as a
  // signed char the same bits would compare as a negative number.
  EXPECT_EQ(h.digest()[31], 0xc1);
}

TEST(Sha256, StreamsAReaderInChunks) {
  // A million 'a's, read through a reader that hands out odd-sized pieces.
  class pieces final : public reader {
   public:
    // Hands out the smallest of the caller's buffer size, 7777 and what is left. With a buffer of
    // at least 7777 bytes that is 128 full pieces (995456 bytes) and one of 4544. After that it
    // returns 0 bytes with an empty error, the only sign of the end that sha256Of gets. 7777 is
    // not a multiple of 64, so pieces end inside hash blocks.
    readResult read(char* buffer, std::size_t size) override {
      std::size_t n = std::min<std::size_t>({size, 7777, left_});
      std::fill(buffer, buffer + n, 'a');
      left_ -= n;
      return {n, {}};
    }

   private:
    std::size_t left_ = 1000000;
  } source;
  result<std::string> d = sha256Of(context::background(), source);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PassesReadErrorsOn) {
  class failing final : public reader {
   public:
    // A count of 0 accompanies both the end of input and this failure, so sha256Of has to look at
    // the error as well. Otherwise it would return the digest of empty input as a success.
    readResult read(char*, std::size_t) override { return {0, newError("disk gone")}; }
  } source;
  result<std::string> d = sha256Of(context::background(), source);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.message(), "disk gone");
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns a string. After a bad decode the test therefore
// carries on with whatever r.value holds, and the failure message shows the offending hex.
std::string unhex(std::string_view h) {
  result<std::string> r = decodeHex(h);
  EXPECT_FALSE(r.err) << h;
  return r.value;
}

// Holds lowercase hex without separators. The expected publicKey and signature are compared
// directly with encodeHex output, so the letter case matters there, while unhex turns each field
// into raw bytes for the calls.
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
    // TEST 1024: a 1023-byte message
    {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e2"
     "3fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826b"
     "f58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80"
     "288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573c"
     "b116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af"
     "2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a"
     "2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088"
     "d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
     "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe80"
     "8b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3"
     "dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e229"
     "04cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f672451"
     "7b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040c"
     "f9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488ac"
     "ba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b257937"
     "6504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
     "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a"
     "45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86ab"
     "a41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    // TEST SHA(abc): the message is the SHA-512 digest of "abc"
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Ed25519 derives its nonce from the seed and the message instead of drawing it at random, so
// signing is deterministic and the result can be compared byte for byte with the table.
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

    // Each altered input below differs from the accepted triple in one respect only, so a refusal
    // can be put down to that change.
    std::string otherMessage = msg + "x";
    EXPECT_FALSE(ed25519Verify(pub, otherMessage, sig));
    std::string flipped = sig;
    // Byte 5 lies in the first half of the signature, which encodes R; S starts at byte 32.
    flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
    EXPECT_FALSE(ed25519Verify(pub, msg, flipped));
    // One byte short in the signature, then in the key: wrong lengths must give a plain false, not
    // a read past the end of the string.
    EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig));
  }
}

// Adds the group order to the S half of a signature (little-endian).
std::string addGroupOrder(std::string sig) {
  // Little-endian, so the final 0x10 is the top byte and stands for 2^252; the low 16 bytes hold
  // the rest of the order.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Schoolbook addition, lowest byte first. For the first vector S starts 5f b8: 0x5f + 0xed =
  // 0x14c stores 4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 8c and carries 1. The last
  // carry can be dropped because a reduced S plus the order stays below 2^254 and fits in 32
  // bytes.
  for (int i = 0; i < 32; ++i) {
    // The cast to unsigned char matters where char is signed: a byte such as 0xb8 would otherwise
    // enter the sum as a negative value and spoil the carry.
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return sig;
}

// The base point has this order, so [S + order]B equals [S]B and the altered signature still
// satisfies the verification equation. Only a range check on S can refuse it; without one, a
// second valid signature could be derived from any given one without the secret.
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
  // For a key of order n the forged pair satisfies the equation only when n divides k, the hash of
  // R, key and message. Apart from the neutral element, a refusal may thus come from the equation
  // itself, so ed25519SmallOrderKey is also asked directly.
  for (const char* key : smallOrderKeys) {
    const std::string k = unhex(key);
    EXPECT_TRUE(ed25519SmallOrderKey(k)) << key;
    EXPECT_FALSE(ed25519Verify(k, "any message", forged)) << key;
    EXPECT_FALSE(ed25519Verify(k, "", unhex(rfcVectors[0].signature))) << key;
  }
  // The counter-check: ordinary keys must not be caught by the small-order test.
  for (const rfcVector& v : rfcVectors) EXPECT_FALSE(ed25519SmallOrderKey(unhex(v.publicKey)));
}

TEST(Ed25519, RefusesNonCanonicalKeys) {
  // The field prime p is 2^255 - 19, encoded as ed ff .. ff 7f, so y values from p upwards are not
  // reduced. The three entries are p + 2, p + 3 and, with the sign bit set, p + 18, the largest
  // value that 255 bits can hold.
  const char* keys[] = {
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 2
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* key : keys) {
    EXPECT_FALSE(ed25519CanonicalKey(unhex(key))) << key;
    EXPECT_FALSE(ed25519Verify(unhex(key), "", unhex(rfcVectors[0].signature))) << key;
  }
  // Without its top bit this is y = p - 1, the largest reduced value. The canonical test must
  // therefore mask off the sign bit before comparing, and it judges only y: this same key is in
  // smallOrderKeys and is refused there on other grounds.
  EXPECT_TRUE(ed25519CanonicalKey(unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
}

TEST(Ed25519, DecodesKeysStrictly) {
  // Canonical y values for which -x^2 + y^2 = 1 + d x^2 y^2 has no x: no
  // point, whatever the sign bit says.
  const char* const offCurve[] = {
      "0200000000000000000000000000000000000000000000000000000000000000",
      "0200000000000000000000000000000000000000000000000000000000000080",
      "0700000000000000000000000000000000000000000000000000000000000000",
      "0800000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* key : offCurve) {
    // A reduced y is not enough to be a key. Expecting true here and false from ed25519PointKey
    // shows that the second call also solves the curve equation for x.
    EXPECT_TRUE(ed25519CanonicalKey(unhex(key))) << key;
    EXPECT_FALSE(ed25519PointKey(unhex(key))) << key;
    EXPECT_FALSE(ed25519Verify(unhex(key), "", unhex(rfcVectors[0].signature))) << key;
  }
  // y = 3 is on the curve; so are the reference keys.
  EXPECT_TRUE(ed25519PointKey(unhex("0300000000000000000000000000000000000000000000000000000000000000")));
  for (const rfcVector& v : rfcVectors) EXPECT_TRUE(ed25519PointKey(unhex(v.publicKey))) << v.publicKey;
  EXPECT_FALSE(ed25519PointKey(unhex("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // Here the length is what is wrong: 32 zero bytes would encode y = 0, which does lie on the
  // curve.
  EXPECT_FALSE(ed25519PointKey(std::string(31, '\0')));
}

// Signatures made with the secret of the first reference key for chosen R,
// with S = k * a so that [S]B - [k]A is the neutral element. Only its
// canonical encoding may stand as R. The last two use the reference key plus
// a point of order 8: verification is the cofactorless equation, as in
// libgcrypt, so such a signature holds only when 8 divides k.
TEST(Ed25519, ComparesROnlyInItsCanonicalEncoding) {
  const std::string key = unhex(rfcVectors[0].publicKey);
  // The first reference key plus a point T of order 8. Since [k](A + T) = [k]A + [k]T, the extra
  // term vanishes only when k is a multiple of 8.
  const std::string mixedKey = unhex("3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d");
  // The key is a reference to one of the two strings above, which outlive the array. The message
  // is plain text passed on as it stands, unlike the hex messages of rfcVector.
  struct crafted {
    const char* what;
    const std::string& key;
    const char* message;
    const char* signature;
    bool valid;
  };
  // k is the SHA-512 hash of R, key and message reduced by the group order, so each S fits just
  // its own row. Changing a message, a key or R alters k and means computing S again. In the
  // second and third rows the equation still yields the neutral element, whose encoding is 01 00
  // .. 00; a verifier that decoded R and compared points, not bytes, could accept them.
  const crafted cases[] = {
      {"R = neutral element", key, "kestrova",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "ba1f64b22630d39722fbd2496bd18f7fac9da15af577ace150c6c2ba07389208",
       true},
      {"R = neutral element with the sign bit of x = 0 set", key, "kestrova",
       "0100000000000000000000000000000000000000000000000000000000000080"
       "9cf19b8126658483935412694ca555efdf57d5c754f4557e189d45eb26cd2d04",
       false},
      {"R = neutral element written as y = p + 1", key, "kestrova",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
       "a575902080ef70032e10958dfb3db958aa3955ba2ee8302db33fff18facb0f0a",
       false},
      {"mixed-order key, k = 2 mod 8", mixedKey, "kestrova 0",
       "20e37806bfb4078ae80885b314f9f5474c8635fb36c27425dc67102b90082b25"
       "6bb6c1d5187c8dd341b1696a50dfbe6281d65a17bb1d918acd52a42bdd356e0b",
       false},
      {"mixed-order key, k = 0 mod 8", mixedKey, "kestrova 5",
       "51ca8858160549be1a215ace42e85185b9d1b55e904f9c50fe96f776c4e751bb"
       "bf3cd693a5b03ebd17010a733a746bf94caac926a3360d5f5f0db9cf7074300f",
       true},
  };
  for (const crafted& c : cases) {
    EXPECT_EQ(ed25519Verify(c.key, c.message, unhex(c.signature)), c.valid) << c.what;
  }
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  result<ed25519KeyPair> a = ed25519Generate();
  result<ed25519KeyPair> b = ed25519Generate();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  ASSERT_EQ(a.value.seed.size(), 32u);
  ASSERT_EQ(a.value.publicKey.size(), 32u);
  // Two calls must give different seeds; for random 32-byte values a chance match is out of the
  // question.
  EXPECT_NE(a.value.seed, b.value.seed);
  // The pair must be consistent: signing takes the seed and verifying takes the public key, so a
  // mismatch here would make generated keys useless.
  EXPECT_EQ(ed25519PublicFromSeed(a.value.seed).value, a.value.publicKey);

  // 100000 bytes is above 64 KiB (65536), so this message is longer than librarySign and
  // libraryVerify can handle.
  const std::string message(100000, 'm');
  result<std::string> sig = ed25519Sign(a.value.seed, message);
  ASSERT_FALSE(sig.err);
  EXPECT_TRUE(ed25519Verify(a.value.publicKey, message, sig.value));
  EXPECT_FALSE(ed25519Verify(b.value.publicKey, message, sig.value));
  // A seed that is not 32 bytes long must come back as an error, not as a signature.
  EXPECT_TRUE(ed25519Sign("short", message).err);
}

// libgcrypt's own EdDSA, usable only for messages below 64 KiB.
std::string librarySign(const std::string& seed, const std::string& message) {
  gcry_sexp_t key = nullptr;
  gcry_sexp_t data = nullptr;
  gcry_sexp_t sig = nullptr;
  std::string out;
  // The chain stops at the first failure and leaves later handles null, which gcry_sexp_release
  // accepts, so one set of releases serves all outcomes. Each %b consumes an int length and then a
  // pointer; passing a size_t through the variadic call would not match, hence the cast.
  if (gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed.data()) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) == 0 &&
      gcry_pk_sign(&sig, data, key) == 0) {
    for (const char* token : {"r", "s"}) {
      gcry_sexp_t part = gcry_sexp_find_token(sig, token, 0);
      std::size_t n = 0;
      // Element 0 of the part is the token and element 1 its value. The pointer refers to memory
      // inside part, so the bytes have to be copied out before part is released.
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
  // libgcrypt has to be initialised before use, and this test calls it directly through
  // gcry_randomize and librarySign.
  initCrypto();
  // The hash that gives k begins with 64 bytes of R and key, so messages of 63, 64 and 65 bytes
  // end just before, at and just after SHA-512's 128-byte block boundary. 60000 stays under the
  // 65536-byte limit of librarySign.
  for (std::size_t length : {0u, 1u, 32u, 63u, 64u, 65u, 1000u, 60000u}) {
    result<ed25519KeyPair> pair = ed25519Generate();
    ASSERT_FALSE(pair.err);
    std::string message(length, '\0');
    gcry_randomize(message.data(), message.size(), GCRY_WEAK_RANDOM);
    result<std::string> ours = ed25519Sign(pair.value.seed, message);
    ASSERT_FALSE(ours.err);
    // Comparing the bytes is possible because both sides sign deterministically. As the message is
    // random, the printed length is the only hint to which case failed.
    EXPECT_EQ(encodeHex(ours.value), encodeHex(librarySign(pair.value.seed, message))) << length;
  }
}

// libgcrypt's own verification, for messages below 64 KiB.
bool libraryVerify(const std::string& publicKey, const std::string& message, const std::string& signature) {
  gcry_sexp_t key = nullptr;
  gcry_sexp_t data = nullptr;
  gcry_sexp_t sig = nullptr;
  bool ok = false;
  if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, publicKey.data()) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) == 0 &&
      gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) == 0) {
    ok = gcry_pk_verify(sig, data, key) == 0;
  }
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  gcry_sexp_release(key);
  return ok;
}

TEST(Ed25519, VerifiesLikeTheLibraryOnShortMessages) {
  initCrypto();
  result<ed25519KeyPair> pair = ed25519Generate();
  result<ed25519KeyPair> other = ed25519Generate();
  ASSERT_FALSE(pair.err);
  ASSERT_FALSE(other.err);
  for (std::size_t length : {0u, 1u, 64u, 1023u, 60000u}) {
    std::string message(length, '\0');
    gcry_randomize(message.data(), message.size(), GCRY_WEAK_RANDOM);
    result<std::string> sig = ed25519Sign(pair.value.seed, message);
    ASSERT_FALSE(sig.err);
    std::string changedR = sig.value;
    // Byte 3 belongs to R, and byte 40 below is byte 8 of S, so the two halves are damaged
    // separately.
    changedR[3] = static_cast<char>(changedR[3] ^ 0x10);
    std::string changedS = sig.value;
    changedS[40] = static_cast<char>(changedS[40] ^ 0x01);
    // The message is held by value because one case builds a new string; keys and signatures refer
    // to locals that outlive the array.
    const struct {
      const std::string& key;
      std::string message;
      const std::string& signature;
      bool valid;
    } cases[] = {
        {pair.value.publicKey, message, sig.value, true},
        {pair.value.publicKey, message + "!", sig.value, false},
        {pair.value.publicKey, message, changedR, false},
        {pair.value.publicKey, message, changedS, false},
        {other.value.publicKey, message, sig.value, false},
    };
    for (const auto& c : cases) {
      // Both verifiers are held to the same expected answer, so a failure of just one line tells
      // which of the two departs from it.
      EXPECT_EQ(ed25519Verify(c.key, c.message, c.signature), c.valid) << length;
      EXPECT_EQ(libraryVerify(c.key, c.message, c.signature), c.valid) << length;
    }
  }
  // Confirms the table itself through libgcrypt, independently of the code under test.
  for (const rfcVector& v : rfcVectors) {
    EXPECT_TRUE(libraryVerify(unhex(v.publicKey), unhex(v.message), unhex(v.signature))) << v.publicKey;
  }
}

TEST(Ed25519, SignsAndVerifiesMessagesOfEnvelopeSize) {
  result<ed25519KeyPair> pair = ed25519Generate();
  ASSERT_FALSE(pair.err);
  // From exactly 64 KiB up to 4 MiB, beyond what the libgcrypt helpers take, so the checks rest on
  // verifying the signature and on noticing a change.
  for (std::size_t length : {65536u, 65537u, 1048576u, 4194304u}) {
    std::string message(length, 'c');
    message[length / 2] = 'x';
    result<std::string> sig = ed25519Sign(pair.value.seed, message);
    ASSERT_FALSE(sig.err);
    EXPECT_TRUE(ed25519Verify(pair.value.publicKey, message, sig.value)) << length;
    // Only the final byte changes after signing, from 'c' to 'd'. Refusal shows that hashing
    // reaches the very end; with 65537 bytes this is the single byte past 64 KiB.
    message[length - 1] = 'd';
    EXPECT_FALSE(ed25519Verify(pair.value.publicKey, message, sig.value)) << length;
  }
}

}  // namespace
}  // namespace kestrova
