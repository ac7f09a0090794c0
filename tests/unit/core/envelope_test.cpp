/*
 * Exercises the base64 and hex codecs, then the signed envelope built on them: a JSON object with
 * a base64 payload and its Ed25519 signature. A signer makes its own key pair and supplies the key
 * text, whole envelopes and loose signatures, so a test can also assemble an envelope by hand.
 * verifyEnvelope gives back the payload or an error, and the tests pin the order of its checks:
 * size, JSON, base64, key, signature. Failures with fixed wording go through expectFailure, which
 * compares the Russian and the English text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/json.h"
#include "core/options.h"
#include "language/messages.h"
#include "support/support.h"
#include "text/hex.h"

namespace kestrova {
namespace {

using test::readerError;

TEST(Base64, DecodesStandardTextWithLineBreaks) {
  // Line breaks may stand anywhere, even between the two padding signs, and input made of nothing
  // else decodes to an empty string.
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm\n9v\nYg\r\n=\n=\n", "foob"},
      {"\n\r\n", ""},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& r : rows) {
    result<std::string> d = decodeBase64(r.in);
    EXPECT_FALSE(d.err) << r.in << ": " << d.err.message();
    EXPECT_EQ(d.value, r.want) << r.in;
  }
}

TEST(Base64, RefusesAnythingElse) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // half the padding
      "Zm9vYg",
      "Z===",
      "====",
      "Zg===",
      "Zm9v=",
      "Zg==Zg==",  // data after padding
      "Zg==\nZg",
      "Zm9v YmFy", // other white space
      "Zm9v\tYmFy",
      "-_8=",      // URL-safe alphabet
      "Zm9v.",
      "Zm=v",
  };
  for (const char* in : bad) {
    result<std::string> d = decodeBase64(in);
    ASSERT_TRUE(d.err) << in;
    EXPECT_NE(d.err.message().find("base64"), std::string::npos) << d.err.message();
  }
  // The decoder says where the bad character is.
  EXPECT_EQ(decodeBase64("Zm9v\nY!Fy").err.message(), "base64: illegal data at input byte 6");
}

TEST(Base64, EncodesEveryRemainderLength) {
  std::string bytes;
  // The input grows by one byte after each check, so lengths 0 to 39 pass through every remainder
  // modulo 3, beginning with empty input. The cast wraps the sum: i = 2 gives 274, stored as byte
  // 18.
  for (int i = 0; i < 40; ++i) {
    result<std::string> back = decodeBase64(encodeBase64(bytes));
    ASSERT_FALSE(back.err) << i;
    EXPECT_EQ(back.value, bytes);
    bytes += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(encodeBase64("fooba"), "Zm9vYmE=");
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  // The explicit length keeps the leading zero byte, where a plain literal would end at once.
  EXPECT_EQ(decodeHex("00ffAb10").value, std::string("\x00\xff\xab\x10", 4));
  EXPECT_EQ(decodeHex("").value, "");
  for (const char* in : {"abc", "0g", "zz", " 00", "00 ", "0x00"}) EXPECT_TRUE(decodeHex(in).err) << in;
  EXPECT_EQ(encodeHex(std::string("\x00\xff\x7f", 3)), "00ff7f");
}

// The pair is generated for each object, so two signers in one test hold different keys.
struct signer {
  ed25519KeyPair pair = ed25519Generate().value;
  std::string keyText() const { return encodeHex(pair.publicKey) + "\n"; }
  std::string envelope(std::string_view payload) const { return signEnvelope(payload, pair.seed).value; }
  // Signs the raw payload bytes, not their base64 form, and returns text that fits straight into a
  // signature member.
  std::string signature(std::string_view payload) const {
    return encodeBase64(ed25519Sign(pair.seed, payload).value);
  }
};

// Checks a failure in both languages.
void expectFailure(const result<std::string>& r, const char* russian, const char* english) {
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on with its next
  // line.
  ASSERT_TRUE(r.err) << russian;
  EXPECT_EQ(errorText("ru", r.err), russian);
  EXPECT_EQ(errorText("en", r.err), english);
}

TEST(Envelope, RoundTripsAndIgnoresNameCaseAndExtraMembers) {
  signer s;
  const std::string payload = "{\"version\":1,\"text\":\"Привет\"}";
  result<std::string> p = verifyEnvelope(s.envelope(payload), s.keyText());
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.value, payload);

  const std::string b64 = encodeBase64(payload);
  // The signed form is compact, payload first.
  EXPECT_EQ(s.envelope(payload), "{\"payload\":\"" + b64 + "\",\"signature\":\"" + s.signature(payload) + "\"}");
  // The third variant shows that the last of two equal names wins: the signature would not fit the
  // bytes of AAAA. In the fourth, the JSON escapes turn into real line breaks inside the base64
  // text, which the decoder skips.
  const std::string variants[] = {
      "{\"Payload\":\"" + b64 + "\",\"SIGNATURE\":\"" + s.signature(payload) + "\"}",
      "{\"note\":[1,2],\"signature\":\"" + s.signature(payload) + "\",\"payload\":\"" + b64 + "\",\"x\":null}",
      "{\"payload\":\"AAAA\",\"payload\":\"" + b64 + "\",\"signature\":\"" + s.signature(payload) + "\"}",
      " \r\n{\"payload\":\"" + b64.substr(0, 8) + "\\r\\n" + b64.substr(8) + "\",\"signature\":\"" +
          s.signature(payload) + "\"}\n\n",
  };
  for (const std::string& env : variants) {
    result<std::string> v = verifyEnvelope(env, s.keyText());
    EXPECT_FALSE(v.err) << env << ": " << v.err.message();
    EXPECT_EQ(v.value, payload);
  }
}

TEST(Envelope, AcceptsExactlyTheSizeLimit) {
  signer s;
  std::string env = s.envelope("{}");
  // White space after the object is legal JSON, so padding changes the size without touching the
  // signed content. The limit is inclusive: 4194304 bytes pass and one more space fails.
  env.append(envelopeLimit - env.size(), ' ');
  ASSERT_EQ(env.size(), 4194304u);
  EXPECT_FALSE(verifyEnvelope(env, s.keyText()).err);
  env += ' ';
  expectFailure(verifyEnvelope(env, s.keyText()), "каталог слишком большой", "catalog exceeds the size limit");
  // Refused before it is read: broken JSON of that size gets the size error too.
  expectFailure(verifyEnvelope(std::string(envelopeLimit + 1, '{'), "bad key"), "каталог слишком большой",
                "catalog exceeds the size limit");
}

TEST(Envelope, LargePayloadsVerify) {
  signer s;
  // With its quotes the payload has 3000002 bytes, which become 4000004 base64 characters. Names,
  // punctuation and the 88-character signature bring the envelope to 4000121 bytes, still under
  // the limit.
  std::string payload = "\"" + std::string(3000000, 'p') + "\"";
  result<std::string> v = verifyEnvelope(s.envelope(payload), s.keyText());
  ASSERT_FALSE(v.err) << v.err.message();
  EXPECT_EQ(v.value.size(), payload.size());
}

TEST(Envelope, ReportsBadJsonAsFormatError) {
  signer s;
  const std::string good = s.envelope("{}");
  const std::string docs[] = {
      "",
      "[]",
      "\"text\"",
      good + "x",
      good + good,
      "\xEF\xBB\xBF" + good,
      "{\"payload\":5,\"signature\":\"\"}",
      "{\"payload\":\"\",\"signature\":[]}",
      "{\"payload\":\"\",",
  };
  for (const std::string& doc : docs) {
    result<std::string> r = verifyEnvelope(doc, s.keyText());
    ASSERT_TRUE(r.err) << doc;
    const std::string ru = errorText("ru", r.err);
    const std::string en = errorText("en", r.err);
    ASSERT_TRUE(ru.starts_with("формат каталога: ")) << ru;
    // What follows the prefix must be the JSON reader's own text. The prefix length is taken in
    // bytes, as Cyrillic letters need two each in UTF-8.
    EXPECT_TRUE(readerError(ru.substr(std::string_view("формат каталога: ").size()))) << ru;
    // Only the prefix is translated; the reader's detail is the same in both languages.
    EXPECT_EQ(en, "invalid catalog format: " + ru.substr(std::string_view("формат каталога: ").size()));
  }
  // The reader's error stays recognisable as the cause.
  result<std::string> r = verifyEnvelope("{\"payload\":", s.keyText());
  // Parsing the same text directly gives the expected message, so the test doesn't depend on its
  // wording.
  const std::string cause = json::parse("{\"payload\":").err.message();
  bool found = false;
  walk(r.err, [&](const error& e) {
    // Only an error with nothing beneath it counts, so a wrapper that carries the reader's text
    // cannot match.
    found = found || (e.get()->unwrap() == error{} && !e.get()->isList() && e.message() == cause);
    return found;
  });
  EXPECT_TRUE(found) << r.err.message();
}

TEST(Envelope, PassesBase64ErrorsOnUnchanged) {
  signer s;
  const std::string sig = s.signature("{}");
  // The valid form of this payload is e30=, which decodes to {}. A 64-byte signature ends in two
  // padding signs, so cutting two characters leaves it unpadded.
  const std::string docs[] = {
      "{\"payload\":\"e30\",\"signature\":\"" + sig + "\"}",       // padding missing
      "{\"payload\":\"e30=\",\"signature\":\"" + sig.substr(0, sig.size() - 2) + "\"}",
      "{\"payload\":\"e3-=\",\"signature\":\"" + sig + "\"}",       // URL-safe
      "{\"payload\":\"e3 0=\",\"signature\":\"" + sig + "\"}",
  };
  for (const std::string& doc : docs) {
    result<std::string> r = verifyEnvelope(doc, s.keyText());
    ASSERT_TRUE(r.err) << doc;
    EXPECT_TRUE(r.err.message().starts_with("base64: ")) << r.err.message();
    EXPECT_EQ(errorText("en", r.err), r.err.message());
  }
}

TEST(Envelope, RefusesWrongMissingOrShortSignatures) {
  signer s;
  signer other;
  const std::string payload = "{\"release\":\"r1\"}";
  const std::string b64 = encodeBase64(payload);
  std::string changed = payload;
  // Index 12 is the r of r1, so the value becomes 21 and only the signature can give the change
  // away.
  changed[12] = '2';  // still valid JSON
  // 63 bytes still encode to well-formed base64, so the refusal comes from the signature check and
  // not from the decoder.
  const std::string shortSig = encodeBase64(ed25519Sign(s.pair.seed, payload).value.substr(0, 63));
  const std::string docs[] = {
      "{\"payload\":\"" + b64 + "\"}",
      "{\"payload\":\"" + b64 + "\",\"signature\":\"\"}",
      "{\"payload\":\"" + b64 + "\",\"signature\":null}",
      "{\"payload\":\"" + b64 + "\",\"signature\":\"" + shortSig + "\"}",
      "{\"payload\":\"" + encodeBase64(changed) + "\",\"signature\":\"" + s.signature(payload) + "\"}",
      "{\"payload\":\"" + b64 + "\",\"signature\":\"" + other.signature(payload) + "\"}",
      "{\"signature\":\"" + s.signature(payload) + "\"}",
  };
  // A missing, empty or null signature gets the same error as a wrong one, so callers have one
  // failure to handle.
  for (const std::string& doc : docs) {
    expectFailure(verifyEnvelope(doc, s.keyText()), "подпись каталога не прошла проверку",
                  "catalog signature verification failed");
  }
  // Without a payload member only the signature of the empty message fits.
  result<std::string> empty = verifyEnvelope("{\"signature\":\"" + s.signature("") + "\"}", s.keyText());
  ASSERT_FALSE(empty.err) << empty.err.message();
  EXPECT_EQ(empty.value, "");
}

TEST(Envelope, ReadsTheKeyTextStrictly) {
  signer s;
  const std::string env = s.envelope("[1]");
  const std::string hex = encodeHex(s.pair.publicKey);
  // White space around the digits is trimmed and upper-case digits are accepted; the bad keys
  // below show that white space among the digits is not.
  for (const std::string& key : {hex, "  " + hex + " \n", "\r\n\t" + hex + "\r\n", [&] {
         std::string upper = hex;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()}) {
    EXPECT_FALSE(verifyEnvelope(env, key).err) << key;
  }
  // The space and the zz replace digits and keep the length at 64, so only the digit check can
  // catch them. The last three keys are well-formed hex of the right length and must fail on the
  // point they encode.
  const std::string badKeys[] = {
      hex.substr(0, 62),
      hex + "00",
      "",
      hex.substr(0, 63),
      hex.substr(0, 31) + " " + hex.substr(32),
      "zz" + hex.substr(2),
      // small order: accepts forged signatures
      "0100000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      // y not below the field prime
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const std::string& key : badKeys) {
    expectFailure(verifyEnvelope(env, key), "повреждён ключ апдейтера", "invalid updater verification key");
  }
  // The key is looked at only once the envelope itself decoded.
  result<std::string> r = verifyEnvelope("{", "");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("формат каталога: ")) << r.err.message();
  // This envelope also lacks a signature and the key is empty, yet the payload's missing padding
  // is what gets reported.
  EXPECT_TRUE(verifyEnvelope("{\"payload\":\"e30\"}", "").err.message().starts_with("base64: "));
}

TEST(Envelope, BuiltInKeyRefusesOtherSigners) {
  // A new pair cannot match the default key. Getting the signature error and not the key error
  // also shows that the default key itself parses.
  signer s;
  expectFailure(verifyEnvelope(s.envelope("{}"), options{}.verificationKey), "подпись каталога не прошла проверку",
                "catalog signature verification failed");
}

}  // namespace
}  // namespace kestrova
