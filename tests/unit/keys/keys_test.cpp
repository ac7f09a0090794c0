// Private key files of the kestrova tool: sealing under a passphrase, the
// plain form for throw-away keys, and passphrase files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ed25519.h"
#include "core/envelope.h"
#include "platform/platform.h"
#include "core/secret.h"
#include "keyfile.h"
#include "passphrase.h"
#include "sealedkey.h"
#include "support/tempdir.h"
#include "text/hex.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kestrova::tool {
namespace {

// Cheap enough for many cases; the default cost is covered by the file tests.
constexpr argon2Cost cheap{1, 64, 1};

// Fixed bytes 0xA0 to 0xBF, all different and none zero. With the same seed every time,
// differences between two sealed texts can only come from the sealing.
std::string testSeed() {
  std::string seed(32, '\0');
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(0xA0 + i);
  return seed;
}

TEST(Argon2id, MatchesTheReferenceVector) {
  // The Argon2id test vector of RFC 9106, section 5.3.
  const argon2Cost cost{3, 32, 4};
  // The arguments are password, salt, cost, tag length, secret and associated data. The last two
  // are filled here because the published tag depends on them.
  result<secretBytes> tag = deriveArgon2id(std::string(32, '\x01'), std::string(16, '\x02'), cost, 32,
                                           std::string(8, '\x03'), std::string(12, '\x04'));
  ASSERT_FALSE(tag.err) << tag.err.message();
  EXPECT_EQ(encodeHex(tag.value), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(SealedKey, OpensWithItsPassphraseOnly) {
  const std::string seed = testSeed();
  const std::string passphrase = "тёмный лес 42";
  result<std::string> text = sealSeed(seed, passphrase, cheap);
  ASSERT_FALSE(text.err) << text.err.message();
  EXPECT_TRUE(isSealedKeyText(text.value));
  // The file format writes bytes as hex, so the search is for the hex form of the seed.
  EXPECT_EQ(text.value.find(encodeHex(seed)), std::string::npos) << "the seed is in the clear";

  result<secretBytes> opened = openSealedSeed(text.value, passphrase);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value.view(), seed);

  // A trailing space counts as part of the passphrase, and an empty one is reported like any other
  // wrong one.
  for (const std::string wrong : {"тёмный лес 43", "тёмный лес 42 ", "", "x"}) {
    result<secretBytes> refused = openSealedSeed(text.value, wrong);
    EXPECT_TRUE(is(refused.err, wrongPassphraseError())) << "passphrase [" << wrong << "]";
    // A refusal must not hand out partly decrypted bytes.
    EXPECT_TRUE(refused.value.empty());
  }
}

TEST(SealedKey, EverySealingHasItsOwnSaltAndNonce) {
  result<std::string> a = sealSeed(testSeed(), "pass", cheap);
  result<std::string> b = sealSeed(testSeed(), "pass", cheap);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // Returns a whole line, name included, without its line ends. The search starts with a line
  // break, so a name inside another line's value cannot match.
  auto line = [](const std::string& text, std::string_view name) {
    const std::size_t at = text.find(std::string("\n") + std::string(name) + " ");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_NE(line(a.value, "salt"), line(b.value, "salt"));
  EXPECT_NE(line(a.value, "nonce"), line(b.value, "nonce"));
  EXPECT_NE(line(a.value, "sealed"), line(b.value, "sealed"));
  // The public half depends on the seed alone, so it is the one line here that must agree.
  EXPECT_EQ(line(a.value, "public"), line(b.value, "public"));
}

// Replaces the first occurrence of `from` after the line starting with `name`.
std::string changed(std::string text, std::string_view name, std::size_t offset) {
  std::size_t at = text.find(std::string("\n") + std::string(name));
  EXPECT_NE(at, std::string::npos) << name;
  // Skips the line break, the name and one space, then counts digits from zero: for salt and
  // offset 5 this is the sixth digit of the salt.
  at += 1 + name.size() + 1 + offset;
  // The digit always changes and stays a valid lower-case hex digit, so the file still parses and
  // only the tag check can refuse it.
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

TEST(SealedKey, AnyChangeFailsTheTagCheck) {
  const std::string passphrase = "пароль";
  result<std::string> text = sealSeed(testSeed(), passphrase, cheap);
  ASSERT_FALSE(text.err);
  const std::string& t = text.value;
  struct tamper {
    const char* what;
    std::string text;
  };
  std::string cost = t;
  // Two passes are still an acceptable cost, so derivation runs and simply produces a different
  // key.
  cost.replace(cost.find("argon2id t=1"), 12, "argon2id t=2");
  // The 32 encrypted seed bytes fill digits 0 to 63 of the sealed line, so offset 10 falls in the
  // seed and 95 in the tag behind it. The public line is stored in the clear but is covered by the
  // tag as well.
  const tamper cases[] = {
      {"salt", changed(t, "salt", 5)},
      {"nonce", changed(t, "nonce", 0)},
      {"verification key", changed(t, "public", 63)},
      {"encrypted seed", changed(t, "sealed", 10)},
      {"tag", changed(t, "sealed", 95)},
      {"cost", cost},
  };
  for (const tamper& c : cases) {
    // Guards against a case that changed nothing and would then open normally.
    ASSERT_NE(c.text, t) << c.what;
    result<secretBytes> opened = openSealedSeed(c.text, passphrase);
    EXPECT_TRUE(is(opened.err, wrongPassphraseError())) << c.what << ": " << opened.err.message();
    EXPECT_TRUE(opened.value.empty()) << c.what;
  }
}

TEST(SealedKey, MalformedFilesAreRefusedBeforeDerivation) {
  result<std::string> text = sealSeed(testSeed(), "pass", cheap);
  ASSERT_FALSE(text.err);
  const std::string& t = text.value;
  // Edits the first occurrence only. If the text is absent, the expectation records it and replace
  // then throws, so a case cannot go on with an unchanged file.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = t;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
  };
  struct malformed {
    const char* what;
    std::string text;
    const char* message;
  };
  // A wrong set of lines and a bad value within a line have different messages, and a refused cost
  // is quoted back in full. Memory is counted in KiB, so m=4194304 is 4194304 * 1024 bytes, the 4
  // GiB mentioned below. The number 064 is refused although its value is allowed.
  const malformed cases[] = {
      {"line missing", replaced(t.substr(t.find("\nnonce"), t.find("\npublic") - t.find("\nnonce")), ""),
       "not a sealed kestrova private key"},
      {"short salt", replaced("salt ", "salt 00"), "damaged private key"},
      {"upper-case digits", replaced("sealed ", "sealed A"), "damaged private key"},
      {"other derivation", replaced("argon2id ", "scrypt "), "damaged private key"},
      {"leading zero", replaced("m=64", "m=064"), "damaged private key"},
      // A file asking for 4 GiB or a hundred passes is refused, not run.
      {"memory", replaced("m=64", "m=4194304"), "unsupported key derivation cost: argon2id t=1 m=4194304 p=1"},
      {"passes", replaced("t=1", "t=100"), "unsupported key derivation cost: argon2id t=100 m=64 p=1"},
      {"no lanes", replaced("p=1", "p=0"), "unsupported key derivation cost: argon2id t=1 m=64 p=0"},
      {"trailing line", t + "extra\n", "not a sealed kestrova private key"},
  };
  for (const malformed& c : cases) {
    result<secretBytes> opened = openSealedSeed(c.text, "pass");
    ASSERT_TRUE(opened.err) << c.what;
    EXPECT_EQ(opened.err.message(), c.message) << c.what;
  }
}

// Turns each line end into CR LF, as a text editor may do; the carriage returns must affect
// neither the parsing nor the tag check.
TEST(SealedKey, LineEndsChangedByAnEditorStillOpen) {
  result<std::string> text = sealSeed(testSeed(), "pass", cheap);
  ASSERT_FALSE(text.err);
  std::string crlf;
  for (char c : text.value) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  result<secretBytes> opened = openSealedSeed(crlf, "pass");
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value.view(), testSeed());
}

TEST(KeyFiles, SealedAndPlainFilesReadBack) {
  test::tempDir dir("ключи оператора");
  const std::string seed = testSeed();
  const std::string sealedPath = dir.at("подпись.key");
  const std::string plainPath = dir.at("тест.key");
  // The line end in the file is not part of the passphrase, so this matches the literal used for
  // sealing below.
  dir.write("пароль.txt", "длинная фраза\n");
  const passphraseSource fromFile{dir.at("пароль.txt")};

  ASSERT_FALSE(writeSealedPrivateKey(sealedPath, seed, "длинная фраза"));
  ASSERT_FALSE(writePrivateKey(plainPath, seed));
  EXPECT_TRUE(isSealedKeyFile(sealedPath));
  EXPECT_FALSE(isSealedKeyFile(plainPath));
  // The default cost is what keygen writes.
  EXPECT_NE(dir.read("подпись.key").find("\nargon2id t=3 m=65536 p=4\n"), std::string::npos);
  EXPECT_EQ(dir.read("тест.key"), "kestrova-ed25519-seed-v1 " + encodeHex(seed) + "\n");
#ifndef _WIN32
  for (const std::string& p : {sealedPath, plainPath}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
#endif

  result<secretBytes> sealedSeed = readPrivateKey(sealedPath, fromFile);
  ASSERT_FALSE(sealedSeed.err) << sealedSeed.err.message();
  EXPECT_EQ(sealedSeed.value.view(), seed);
  // A plain key needs no passphrase, and a given one does no harm.
  for (const passphraseSource& source : {passphraseSource{}, fromFile}) {
    result<secretBytes> plainSeed = readPrivateKey(plainPath, source);
    ASSERT_FALSE(plainSeed.err) << plainSeed.err.message();
    EXPECT_EQ(plainSeed.value.view(), seed);
  }

  // What is signed with the opened key verifies against its public half.
  result<std::string> publicKey = ed25519PublicFromSeed(seed);
  ASSERT_FALSE(publicKey.err);
  // Signs with the seed that came out of the sealed file, while the public key was derived from
  // the original seed, so both must be the same key.
  result<std::string> signature = ed25519Sign(sealedSeed.value, "catalog");
  ASSERT_FALSE(signature.err);
  EXPECT_TRUE(ed25519Verify(publicKey.value, "catalog", signature.value));

  dir.write("неверный.txt", "длинная фраза!\n");
  result<secretBytes> wrong = readPrivateKey(sealedPath, passphraseSource{dir.at("неверный.txt")});
  EXPECT_TRUE(is(wrong.err, wrongPassphraseError()));
  // The path is put in front of the message, yet the wrapped error is still recognised as a wrong
  // passphrase.
  EXPECT_EQ(wrong.err.message(), sealedPath + ": " + wrongPassphraseError().message());

  // Key files are never overwritten.
  EXPECT_TRUE(platform::isAlreadyExists(writeSealedPrivateKey(sealedPath, seed, "другая")));
  EXPECT_TRUE(platform::isAlreadyExists(writePrivateKey(plainPath, seed)));
  // Opening with the first passphrase shows that the refused write left the old file intact.
  EXPECT_TRUE(readPrivateKey(sealedPath, fromFile).value.view() == seed);
}

TEST(PassphraseFiles, OneLineEndIsNotPartOfThePassphrase) {
  test::tempDir dir("пароли");
  struct passCase {
    std::string content;
    std::string passphrase;  // empty: refused
  };
  // One line end is removed, LF or CR LF, and a second one stays in the passphrase. The limit
  // applies after that removal: passphraseLimit characters plus a line break pass, one character
  // more fails. A file that leaves nothing is refused.
  const passCase cases[] = {
      {"фраза\n", "фраза"},
      {"фраза\r\n", "фраза"},
      {"фраза", "фраза"},
      {"фраза\n\n", "фраза\n"},
      {"  spaces kept  \n", "  spaces kept  "},
      {"\n", ""},
      {"", ""},
      {std::string(passphraseLimit, 'p') + "\n", std::string(passphraseLimit, 'p')},
      {std::string(passphraseLimit + 1, 'p'), ""},
      {std::string(passphraseLimit + 1, 'p') + "\n", ""},
      {std::string(5000, 'p'), ""},
  };
  int n = 0;
  for (const passCase& c : cases) {
    const std::string name = "фраза-" + std::to_string(n++) + ".txt";
    dir.write(name, c.content);
    result<secretBytes> got = readPassphraseFile(dir.at(name));
    if (c.passphrase.empty()) {
      EXPECT_TRUE(got.err) << "content of " << c.content.size() << " bytes";
    } else {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value.view(), c.passphrase);
    }
  }
  // A missing file keeps its own error, so callers can tell it from a refused passphrase.
  EXPECT_TRUE(platform::isNotFound(readPassphraseFile(dir.at("нет.txt")).err));
}

TEST(SecretBytes, NeverGrowsPastItsCapacity) {
  secretBytes s(4);
  EXPECT_TRUE(s.append("ab"));
  // Two of the four bytes are free, so append stores cd, drops e and reports the loss by returning
  // false.
  EXPECT_FALSE(s.append("cde"));
  EXPECT_EQ(s.view(), "abcd");
  secretBytes moved = std::move(s);
  EXPECT_EQ(moved.view(), "abcd");
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing
  // The move takes the capacity along with the content, so the old object has no room left.
  EXPECT_FALSE(s.append("x"));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // Clearing removes the content but keeps the buffer for reuse.
  EXPECT_EQ(moved.capacity(), 4u);
}

}  // namespace
}  // namespace kestrova::tool
