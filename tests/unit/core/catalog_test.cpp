/*
 * Checks how an update catalog is read from JSON, validated, adapted to the system language and
 * written back. Most tests take validCatalog(), change one thing and compare the outcome, often
 * through decodeAndValidate() and a table of cases with the expected Russian and English messages.
 * Decoding and validation are separate steps: decodeCatalogJSON() reads the document,
 * validateManifest() applies the rules, and decodeForProfile() and decodeManifest() put a
 * signature check before both and choose the compatibility profile. Every test builds its own
 * catalog, but several address entries by index, so the order of the twelve base files matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/catalog.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "language/messages.h"
#include "links/settings.h"
#include "support/support.h"
#include "text/hex.h"
#include "text/unicode.h"

namespace kestrova {
namespace {

using test::readerError;

using catalogJson = nlohmann::ordered_json;

// Sixty-four copies of one character. A digit or a letter from a to f gives a well-formed digest,
// and different characters make digests easy to tell apart; 'g' or a capital gives a malformed one
// of the right length.
std::string digest(char c) { return std::string(64, c); }

// A well-formed entry unless the caller overrides something. The default size of 10 also serves as
// a mark: the 2 GiB cases find the base files by it.
catalogJson entry(const std::string& path, std::int64_t size = 10, const std::string& policy = "required",
          const std::string& sha = digest('a')) {
  return catalogJson{{"path", path}, {"sha256", sha}, {"size", size}, {"policy", policy}};
}

// The smallest valid catalog: the twelve base files, written with the
// letter case the client uses.
catalogJson validCatalog() {
  // The loops fix the indexes that other tests use: 0 to 5 are System-ru and 6 to 11 System-eu,
  // each in the order of the inner list. So 4 is System-ru/L2.ini and 11 is System-eu/plugins.ini.
  catalogJson files = catalogJson::array();
  for (const char* folder : {"System-ru", "System-eu"}) {
    for (const char* name : {"L2.exe", "Engine.dll", "Interface.u", "Interface.xdat", "L2.ini", "plugins.ini"}) {
      files.push_back(entry(std::string(folder) + "/" + name));
    }
  }
  // The order of the members counts too. RoundTrip compares this text byte for byte with the
  // encoder's, and another test finds the end of the file list by the "obsolete" member that
  // follows it.
  return catalogJson{{"version", 1}, {"family", "duskmoore"}, {"release", "2026.12-r1"}, {"min_updater", 1},
             {"files", files}, {"obsolete", catalogJson::array()}};
}

// Returns a decoding error as it is, so a validation error can only come from a document that was
// readable. When validation fails, the record returned beside the error is empty.
result<updateManifest> decodeAndValidate(const catalogJson& d) {
  result<updateManifest> m = decodeCatalogJSON(d.dump());
  if (m.err) return m;
  if (error e = validateManifest(m.value)) return {{}, e};
  return m;
}

const char* const unsupported = "неподдерживаемый каталог Duskmoore; обновите апдейтер с сайта";
const char* const unsupportedEn = "unsupported Duskmoore catalog. Download the latest updater from the website";

// One change to a fresh valid catalog and the messages it must lead to. When `russian` is empty
// the catalog must stay valid, and `english` is not looked at.
struct caseRow {
  const char* name;
  std::function<void(catalogJson&)> change;
  std::string russian;  // empty: valid
  std::string english;
};

// Each row starts from a new catalog, so changes do not add up. A valid row that fails is reported
// and the loop goes on, but a missing error ends the table, because the ASSERT returns from this
// function. The test that called it still continues.
void runCases(const std::vector<caseRow>& rows) {
  for (const caseRow& r : rows) {
    catalogJson d = validCatalog();
    r.change(d);
    result<updateManifest> m = decodeAndValidate(d);
    if (r.russian.empty()) {
      EXPECT_FALSE(m.err) << r.name << ": " << m.err.message();
      continue;
    }
    ASSERT_TRUE(m.err) << r.name;
    EXPECT_EQ(errorText("ru", m.err), r.russian) << r.name;
    EXPECT_EQ(errorText("en", m.err), r.english) << r.name;
  }
}

// Adds to the twelve base files, so 500 extra entries make 512 and 501 make 513. The names are all
// different, which leaves the number of files as the only thing that can be wrong.
catalogJson manyFiles(std::size_t extra) {
  catalogJson d = validCatalog();
  for (std::size_t i = 0; i < extra; ++i) d["files"].push_back(entry("SysTextures/t" + std::to_string(i) + ".utx"));
  return d;
}

// All header faults share one message, so a row cannot tell by itself which check refused the
// catalog; that is why each changes a single value. The limits are tested from both sides: a
// release of 80 and 81 bytes, a list of 512 and 513 files. An erased version is refused just like
// a wrong one, and a missing, null or empty file list gives the same answer.
TEST(Catalog, HeaderLimits) {
  runCases({
      {"valid", [](catalogJson&) {}, "", ""},
      {"version 2", [](catalogJson& d) { d["version"] = 2; }, unsupported, unsupportedEn},
      {"version 0", [](catalogJson& d) { d.erase("version"); }, unsupported, unsupportedEn},
      {"min_updater 0", [](catalogJson& d) { d["min_updater"] = 0; }, unsupported, unsupportedEn},
      {"min_updater 2", [](catalogJson& d) { d["min_updater"] = 2; }, unsupported, unsupportedEn},
      {"capital family", [](catalogJson& d) { d["family"] = "Duskmoore"; }, unsupported, unsupportedEn},
      {"empty release", [](catalogJson& d) { d["release"] = ""; }, unsupported, unsupportedEn},
      {"release 80", [](catalogJson& d) { d["release"] = std::string(80, 'r'); }, "", ""},
      {"release 81", [](catalogJson& d) { d["release"] = std::string(81, 'r'); }, unsupported, unsupportedEn},
      {"release 40 Cyrillic letters is 80 bytes", [](catalogJson& d) { d["release"] = [] {
         // The letter takes two bytes in UTF-8, so forty of them make 80 bytes, the longest
         // release accepted above.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "я";
         return s;
       }(); }, "", ""},
      {"no files", [](catalogJson& d) { d["files"] = catalogJson::array(); }, unsupported, unsupportedEn},
      {"files missing", [](catalogJson& d) { d.erase("files"); }, unsupported, unsupportedEn},
      {"files null", [](catalogJson& d) { d["files"] = nullptr; }, unsupported, unsupportedEn},
      {"512 files", [](catalogJson& d) { d = manyFiles(500); }, "", ""},
      {"513 files", [](catalogJson& d) { d = manyFiles(501); }, unsupported, unsupportedEn},
      {"17 obsolete", [](catalogJson& d) {
         // The entries are also duplicates, which alone would give the message about an obsolete
         // path. Expecting the general message shows that the count is checked before the entries.
         for (int i = 0; i < 17; ++i) d["obsolete"].push_back(entry("System-ru/l2eguard.dll"));
       }, unsupported, unsupportedEn},
      {"upper-case member names", [](catalogJson& d) {
         // Copies the catalog with two of its members renamed, "files" to "Files" and
         // "min_updater" to "MIN_UPDATER". It must stay valid, so member names are matched without
         // regard to letter case.
         catalogJson u;
         for (auto& [k, v] : d.items()) u[k == "files" ? "Files" : k == "min_updater" ? "MIN_UPDATER" : k] = v;
         d = u;
       }, "", ""},
      {"extra members", [](catalogJson& d) { d["signed_by"] = "ops"; d["files"][0]["comment"] = {1, 2}; }, "", ""},
  });
}

// The path goes through quote(), so the expected text shows special characters escaped, as the
// real message does. Errors about policies, obsolete files and completeness name the path without
// quotes.
std::string invalidEntry(const std::string& path) { return "неверная запись каталога: " + quote(path); }
std::string invalidEntryEn(const std::string& path) { return "invalid catalog entry: " + quote(path); }

// Builds a row that appends one entry to the valid catalog and, unless it is valid, expects the
// error to name that entry's path. The lambda keeps its own copy of the entry because the row runs
// after this function has returned. The entry needs a member spelled "path"; the row with other
// spellings is therefore written out by hand.
caseRow addFile(const char* name, catalogJson e, bool valid) {
  const std::string path = e["path"].get<std::string>();
  return {name, [e](catalogJson& d) { d["files"].push_back(e); }, valid ? "" : invalidEntry(path),
          valid ? "" : invalidEntryEn(path)};
}

TEST(Catalog, FileEntries) {
  // "SysTextures/" is 12 bytes long, so 208 letters bring the path to exactly 220. The row after
  // it adds one more for 221.
  const std::string longest = "SysTextures/" + std::string(220 - 12, 'n');
  std::vector<caseRow> rows = {
      addFile("220 bytes", entry(longest), true),
      addFile("221 bytes", entry(longest + "n"), false),
      addFile("same key as L2.exe", entry("System-ru/l2.exe"), false),
      addFile("lower-case folder", entry("system-ru/extra.ini"), false),
      addFile("unmanaged folder", entry("Maps/x.unr"), false),
      addFile("three elements", entry("System-ru/a/b.ini"), false),
      addFile("one element", entry("System-ru"), false),
      addFile("empty name", entry("System-ru/"), false),
      addFile("dot dot", entry("System-ru/.."), false),
      addFile("dot", entry("Sounds/."), false),
      addFile("backslash", entry("System-ru\\x.ini"), false),
      addFile("colon", entry("System-ru/x.ini:stream"), false),
      addFile("leading slash", entry("/System-ru/x.ini"), false),
      addFile("con.ini", entry("System-ru/con.ini"), false),
      addFile("Lpt9", entry("System-eu/Lpt9"), false),
      addFile("COM superscript two", entry("Sounds/COM\u00b2.wav"), false),
      addFile("com superscript three, lower case", entry("Sounds/com\u00b3"), false),
      addFile("aux", entry("SysTextures/aux"), false),
      addFile("nul with two dots", entry("SysTextures/nul.tar.gz"), false),
      addFile("COM0.ini", entry("System-ru/COM0.ini"), true),
      addFile("console.ini", entry("System-ru/console.ini"), true),
      addFile("COM10", entry("System-ru/COM10"), true),
      // Short-name aliases of the personal files and the console devices.
      addFile("8.3 alias of WindowsInfo.ini", entry("System-eu/WINDOW~1.INI"), false),
      addFile("8.3 alias of ChatFilter.ini", entry("System-ru/CHATFI~1.INI"), false),
      addFile("8.3 form, lower case, no extension", entry("Sounds/abc~12"), false),
      addFile("tilde and a digit inside", entry("SysTextures/a~1b.utx"), false),
      addFile("CONIN$", entry("System-ru/CONIN$"), false),
      addFile("conout$ with extension", entry("System-eu/conout$.ini"), false),
      addFile("tilde without digit", entry("System-ru/a~b.ini"), true),
      addFile("tilde at the end", entry("System-ru/backup~"), true),
      addFile("CONIN without dollar", entry("System-ru/CONIN.ini"), true),
      addFile("device name, a space before the extension", entry("System-ru/CON .ini"), false),
      addFile("Wine's short-name form", entry("System-eu/WIND~ABC.INI"), false),
      addFile("ends with dot", entry("System-ru/name."), false),
      addFile("ends with space", entry("System-ru/name "), false),
      addFile("tab", entry("System-ru/a\tb.ini"), false),
      addFile("question mark", entry("System-ru/a?.ini"), false),
      addFile("star", entry("System-ru/*.ini"), false),
      addFile("angle", entry("System-ru/a<b"), false),
      addFile("pipe", entry("System-ru/a|b"), false),
      addFile("quote", entry("System-ru/a\"b"), false),
      addFile("Cyrillic name", entry("System-ru/Шрифт.utx"), true),
      addFile("upper-case digest", entry("Sounds/a.wav", 1, "required", digest('a').substr(0, 63) + "A"), false),
      addFile("63 digits", entry("Sounds/a.wav", 1, "required", digest('a').substr(0, 63)), false),
      addFile("65 digits", entry("Sounds/a.wav", 1, "required", digest('a') + "a"), false),
      addFile("not hex", entry("Sounds/a.wav", 1, "required", digest('g')), false),
      addFile("size 512 MiB", entry("Sounds/a.wav", 536870912), true),
      addFile("size over 512 MiB", entry("Sounds/a.wav", 536870913), false),
      addFile("negative size", entry("Sounds/a.wav", -1), false),
      addFile("empty file", entry("Sounds/a.wav", 0), true),
      addFile("personal file", entry("System-ru/User.ini"), false),
      addFile("personal file, upper case", entry("System-eu/WINDOWSINFO.INI"), false),
      addFile("policy with capital", entry("Sounds/a.wav", 1, "Required"), false),
      addFile("unknown policy", entry("Sounds/a.wav", 1, "optional"), false),
      {"no policy", [](catalogJson& d) { d["files"].push_back(entry("Sounds/a.wav")); d["files"].back().erase("policy"); },
       invalidEntry("Sounds/a.wav"), invalidEntryEn("Sounds/a.wav")},
      {"SHA256 and Path spelled differently", [](catalogJson& d) {
         // Every member name here differs from the usual spelling in letter case, and the entry
         // must still be read completely: a lost path, digest or policy would make it invalid.
         d["files"].push_back(catalogJson{{"Path", "Sounds/b.wav"}, {"SHA256", digest('b')}, {"SIZE", 3}, {"Policy", "required"}});
       }, "", ""},
  };
  runCases(rows);

  // Control characters and bad bytes are quoted in the message.
  catalogJson d = validCatalog();
  // Entry 3 is System-ru/Interface.xdat, so the change also removes a required file. The error
  // still names the bad entry, since entries are checked before completeness.
  d["files"][3]["path"] = "System-ru/a\nb";
  result<updateManifest> m = decodeAndValidate(d);
  ASSERT_TRUE(m.err);
  // The line break in the path appears as a backslash and an n, so the message stays on one line.
  // message() itself holds the Russian text; errorText() supplies the other language.
  EXPECT_EQ(m.err.message(), "неверная запись каталога: \"System-ru/a\\nb\"");
}

TEST(Catalog, NamesWithUndecodableBytesAreAllowed) {
  // A path with a byte that is no UTF-8 reads as U+FFFD, which a name may hold.
  std::string withBad = validCatalog().dump();
  // Finds the bracket that closes the file list, so the new entry can go in front of it with a
  // leading comma. The text is edited directly because the JSON library refuses to dump a string
  // that is not valid UTF-8.
  const std::size_t end = withBad.find("],\"obsolete\"");
  ASSERT_NE(end, std::string::npos);
  withBad.insert(end, ",{\"path\":\"Sounds/a\xFF.wav\",\"sha256\":\"" + digest('c') +
                          "\",\"size\":1,\"policy\":\"required\"}");
  result<updateManifest> m = decodeCatalogJSON(withBad);
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.value.Files.back().Path, "Sounds/a\uFFFD.wav");
  EXPECT_FALSE(validateManifest(m.value)) << validateManifest(m.value).message();
  // The path check on its own accepts the raw byte as well, not just the replacement character
  // that the decoder puts in its place.
  EXPECT_TRUE(validManagedPath("Sounds/a\xFF.wav"));
  // The length of 10 is given because the literal holds a NUL; without it the string would end
  // there and the valid path "Sounds/a" would be tested instead.
  EXPECT_FALSE(validManagedPath(std::string("Sounds/a\0b", 10)));
}

// The erased entries rely on the order in validCatalog(): 11 is System-eu/plugins.ini, 7 is
// System-eu/Engine.dll and 0 is System-ru/L2.exe. The higher index is erased first, so that it
// does not shift. With two files missing only the first in catalog order is named, and in lower
// case, unlike the other messages, which repeat the path as written.
TEST(Catalog, PoliciesSizesAndCompleteness) {
  runCases({
      {"preserve_existing on the interface file",
       [](catalogJson& d) { d["files"].push_back(entry("System-eu/Vorhaven_InterfaceUI.ini", 5, "preserve_existing")); }, "", ""},
      {"preserve_existing on the target icons",
       [](catalogJson& d) { d["files"].push_back(entry("System-ru/VorhavenTargetIcons.ini", 5, "preserve_existing")); }, "", ""},
      {"preserve_existing elsewhere",
       [](catalogJson& d) { d["files"].push_back(entry("System-eu/Other.ini", 5, "preserve_existing")); },
       "недопустимая политика файла: System-eu/Other.ini", "unsupported file policy: System-eu/Other.ini"},
      {"exactly 2 GiB", [](catalogJson& d) {
         // Each of the four files has the largest size allowed for one file, so no entry is at
         // fault by itself: 4 * 536870912 is 2147483648, exactly 2 GiB.
         for (int i = 0; i < 4; ++i) d["files"].push_back(entry("Sounds/big" + std::to_string(i), 536870912));
         // Sets the twelve base files to zero, since their 10 bytes each would push the total over
         // the limit.
         for (auto& f : d["files"]) if (f["size"] == 10) f["size"] = 0;
       }, "", ""},
      {"2 GiB and a byte", [](catalogJson& d) {
         for (int i = 0; i < 4; ++i) d["files"].push_back(entry("Sounds/big" + std::to_string(i), 536870912));
         for (auto& f : d["files"]) if (f["size"] == 10) f["size"] = 0;
         // Raises the total to 2147483649 bytes, the smallest sum that is refused.
         d["files"][0]["size"] = 1;
       }, "слишком большой патч", "patch exceeds the size limit"},
      {"missing plugins.ini of the English folder", [](catalogJson& d) { d["files"].erase(11); },
       "неполный каталог: system-eu/plugins.ini", "incomplete catalog: system-eu/plugins.ini"},
      {"first missing one is reported", [](catalogJson& d) { d["files"].erase(7); d["files"].erase(0); },
       "неполный каталог: system-ru/l2.exe", "incomplete catalog: system-ru/l2.exe"},
      {"entry errors come before the size and completeness checks", [](catalogJson& d) {
         // Two faults at once: a required file is missing and another entry is too large. The
         // message for the entry must win.
         d["files"].erase(0);
         d["files"].push_back(entry("Sounds/huge", 536870913));
       }, invalidEntry("Sounds/huge"), invalidEntryEn("Sounds/huge")},
  });
}

TEST(Catalog, ObsoleteEntries) {
  // Gives the entries a negative size and an unknown policy, both of which a normal file entry may
  // not have. The row "all four" is valid all the same, so only path and digest count for an
  // obsolete entry. The inner lambda copies the paths because it runs after this one has returned.
  auto obsolete = [](std::vector<std::string> paths) {
    return [paths](catalogJson& d) {
      for (const std::string& p : paths) d["obsolete"].push_back(entry(p, -5, "whatever", digest('d')));
    };
  };
  runCases({
      {"all four", obsolete({"System-ru/interface.guard", "System-eu/Interface.guard", "System-ru/L2EGuard.dll",
                             "System-eu/l2eguard.dll"}), "", ""},
      {"listed twice", obsolete({"System-ru/l2eguard.dll", "System-ru/L2EGUARD.dll"}),
       "неверный устаревший путь: System-ru/L2EGUARD.dll", "invalid obsolete file path: System-ru/L2EGUARD.dll"},
      {"not one of the four", obsolete({"System-ru/Other.dll"}), "неверный устаревший путь: System-ru/Other.dll",
       "invalid obsolete file path: System-ru/Other.dll"},
      {"also a file", [](catalogJson& d) {
         // The path is acceptable as a file and as an obsolete entry, just not as both, since it
         // would have to be kept and removed. The error is reported for the obsolete entry.
         d["files"].push_back(entry("System-ru/l2eguard.dll"));
         d["obsolete"].push_back(entry("System-ru/l2eguard.dll"));
       }, "неверный устаревший путь: System-ru/l2eguard.dll", "invalid obsolete file path: System-ru/l2eguard.dll"},
      {"bad digest", [](catalogJson& d) { d["obsolete"].push_back(entry("System-eu/l2eguard.dll", 1, "", "")); },
       "неверный устаревший путь: System-eu/l2eguard.dll", "invalid obsolete file path: System-eu/l2eguard.dll"},
      {"unmanaged folder", obsolete({"system-ru/l2eguard.dll"}), "неверный устаревший путь: system-ru/l2eguard.dll",
       "invalid obsolete file path: system-ru/l2eguard.dll"},
  });
}

// These documents fail while being read, before any catalog rule applies. An integer has to be
// written as one, so 1.0 and 1e0 are refused though their value is whole. Text after the document
// and a byte order mark in front of it are errors too.
TEST(Catalog, DecodingErrorsAreTheReadersOwn) {
  const std::string docs[] = {
      R"({"version":1.0})",
      R"({"version":1e0})",
      R"({"version":"1"})",
      R"({"files":{}})",
      R"({"files":[{"size":"10"}]})",
      R"({"files":[{"size":1.5}]})",
      R"({"files":[7]})",
      R"({"files":[]} [])",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& d : docs) {
    result<updateManifest> m = decodeCatalogJSON(d);
    ASSERT_TRUE(m.err) << d;
    EXPECT_TRUE(readerError(m.err.message())) << m.err.message();
    // Reader messages are not translated: the English text is the message itself.
    EXPECT_EQ(errorText("en", m.err), m.err.message());
  }
  // The message names the member at fault with an index that starts at 0. The empty entry before
  // it passes, because missing members are left for validation to refuse.
  EXPECT_NE(decodeCatalogJSON(R"({"files":[{},{"size":1.5}]})").err.message().find("files[1].size"), std::string::npos);
}

// A digest is exactly 64 lower-case hex digits. Capitals are refused rather than converted, so
// digests can be compared as plain text.
TEST(Catalog, ValidHash) {
  EXPECT_TRUE(validHash(digest('0')));
  EXPECT_TRUE(validHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validHash("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validHash(""));
  EXPECT_FALSE(validHash(digest('a') + " "));
}

// Only the last element of the path counts, after either kind of slash, whatever its letter case
// and folder. "User.ini/x" is not personal because the name stands there for a folder, and a
// longer name such as MyUser.ini does not match either.
TEST(Catalog, PersonalPaths) {
  for (const char* p : {"System-ru/User.ini", "System-eu\\Option.INI", "hardware.ini", "x/y/ChatFilter.ini",
                        "System-ru/windowsinfo.ini"}) {
    EXPECT_TRUE(personalPath(p)) << p;
  }
  for (const char* p : {"System-ru/User.ini.bak", "System-ru/MyUser.ini", "User.ini/x", ""}) {
    EXPECT_FALSE(personalPath(p)) << p;
  }
}

// Signs catalogs with a key pair of its own. Each object generates a new pair, so a second signer
// supplies a well-formed key that does not fit the first one's signature.
struct keyedSigner {
  ed25519KeyPair pair = ed25519Generate().value;
  // The public key as hex with a line end, the text form that the decoding functions are given as
  // the verification key.
  std::string keyText() const { return encodeHex(pair.publicKey) + "\n"; }
  std::string sign(const catalogJson& d) const { return signEnvelope(d.dump(), pair.seed).value; }
};

// Appends Localization.ini at index 12 and the compatibility file at 13; the tests reach them as
// the last two entries. The default size of 10865 is part of the condition for the substitution,
// as the case with 10866 shows.
catalogJson withCompatibilityFiles(const std::string& localizationDigest, const std::string& compatDigest,
                           std::int64_t size = 10865) {
  catalogJson d = validCatalog();
  d["files"].push_back(entry("System-ru/Localization.ini", size, "required", localizationDigest));
  d["files"].push_back(entry("System-ru/Kestrova-RU-Compat.ini", size, "required", compatDigest));
  return d;
}

// Returns a pointer into the record, so it is good only while the record lives and its file list
// does not change. Null when no path matches exactly, letter case included.
const std::string* localizationDigest(const updateManifest& m) {
  for (const updateFile& f : m.Files) {
    if (f.Path == "System-ru/Localization.ini") return &f.SHA256;
  }
  return nullptr;
}

// Localization.ini takes the compatibility file's digest only if both entries are there with the
// expected digests, size and policy. Each row after the first breaks one condition and expects the
// digest to stay as it was. A catalog that does not fit is left alone without an error.
TEST(Catalog, CompatibilitySubstitution) {
  const std::string standard = digest('1');
  const std::string compat = digest('2');
  struct row {
    const char* name;
    catalogJson catalog;
    std::string want;
  } rows[] = {
      {"both present", withCompatibilityFiles(standard, compat), compat},
      {"other localization", withCompatibilityFiles(digest('3'), compat), digest('3')},
      {"other compatibility file", withCompatibilityFiles(standard, digest('3')), standard},
      {"other size", withCompatibilityFiles(standard, compat, 10866), standard},
      {"compatibility file missing", [&] {
         catalogJson d = withCompatibilityFiles(standard, compat);
         d["files"].erase(d["files"].size() - 1);
         return d;
       }(), standard},
      {"preserve policy", [&] {
         catalogJson d = withCompatibilityFiles(standard, compat);
         // The second entry from the end is Localization.ini. These catalogs are decoded but not
         // validated, so the policy reaches the substitution whether or not the path may carry it.
         d["files"][d["files"].size() - 2]["policy"] = "preserve_existing";
         return d;
       }(), standard},
  };
  for (const row& r : rows) {
    result<updateManifest> m = decodeCatalogJSON(r.catalog.dump());
    ASSERT_FALSE(m.err) << r.name;
    const std::size_t count = m.value.Files.size();
    applyCompatibilityProfile(m.value, standard, compat);
    ASSERT_NE(localizationDigest(m.value), nullptr) << r.name;
    EXPECT_EQ(*localizationDigest(m.value), r.want) << r.name;
    // The substitution changes an entry in place; the compatibility file stays in the list as an
    // entry of its own.
    EXPECT_EQ(m.value.Files.size(), count) << r.name;
  }
  // Paths are matched with their letter case as written.
  result<updateManifest> m = decodeCatalogJSON(withCompatibilityFiles(standard, compat).dump());
  // Renames the entry after decoding, with a single letter in lower case, so that everything
  // except the spelling still fits.
  for (updateFile& f : m.value.Files) {
    if (f.Path == "System-ru/Localization.ini") f.Path = "System-ru/localization.ini";
  }
  applyCompatibilityProfile(m.value, standard, compat);
  // Reads the entry by index, as localizationDigest() would no longer find the renamed path. Index
  // 12 is the first one after the base files.
  EXPECT_EQ(m.value.Files[12].SHA256, standard);
}

TEST(Catalog, DecodeVerifiesValidatesAndAppliesTheProfile) {
  keyedSigner s;
  // Uses the digests from the settings because decodeForProfile() takes none; with made-up ones
  // the substitution would not happen and the compatibility half would prove nothing.
  const catalogJson catalog = withCompatibilityFiles(settings::compatLocalizationSha256, settings::compatFileSha256);
  const std::string envelope = s.sign(catalog);

  result<updateManifest> published = decodeForProfile(envelope, false, s.keyText());
  ASSERT_FALSE(published.err) << published.err.message();
  EXPECT_EQ(*localizationDigest(published.value), settings::compatLocalizationSha256);
  EXPECT_EQ(published.value.Release, "2026.12-r1");
  // Twelve base files and the two added ones.
  EXPECT_EQ(published.value.Files.size(), 14u);

  result<updateManifest> compat = decodeForProfile(envelope, true, s.keyText());
  ASSERT_FALSE(compat.err);
  EXPECT_EQ(*localizationDigest(compat.value), settings::compatFileSha256);

  // Windows language identifiers hold the primary language in the low ten bits. The three rows
  // without the compatibility profile have 0x19 there, with different bits above: 0x0419, 0x0819
  // and 0x0019. All other rows, zero included, get the profile.
  struct langRow {
    std::uint16_t lang;
    bool compatibility;
  } langs[] = {{0x0419, false}, {0x0819, false}, {0x0409, true}, {0x0422, true}, {0x0019, false}, {0x0000, true}};
  for (const langRow& l : langs) {
    EXPECT_EQ(compatibilityProfileFor(l.lang), l.compatibility) << l.lang;
    options o;
    o.verificationKey = s.keyText();
    o.systemLanguage = [&] { return l.lang; };
    EXPECT_EQ(compatibilityProfile(o), l.compatibility) << l.lang;
    // Takes the key and the language from the options, where decodeForProfile() is told the
    // profile directly. The digest shows that the language led to the right choice.
    result<updateManifest> m = decodeManifest(envelope, o);
    ASSERT_FALSE(m.err);
    EXPECT_EQ(*localizationDigest(m.value),
              l.compatibility ? settings::compatFileSha256 : settings::compatLocalizationSha256);
  }

  // Envelope errors come through unchanged; validation follows verification.
  result<updateManifest> wrongKey = decodeForProfile(envelope, false, keyedSigner().keyText());
  ASSERT_TRUE(wrongKey.err);
  EXPECT_EQ(wrongKey.err.message(), "подпись каталога не прошла проверку");
  // Options without a key give the same message as a wrong key: a catalog is never accepted
  // unchecked.
  EXPECT_EQ(decodeManifest(envelope, options{}).err.message(), "подпись каталога не прошла проверку");

  catalogJson bad = validCatalog();
  bad["family"] = "other";
  // The signature is good, so the error can only come from validation.
  EXPECT_EQ(decodeForProfile(s.sign(bad), false, s.keyText()).err.message(), unsupported);
  // Signs broken JSON with the right key. The signature covers the bytes as they are, so the check
  // passes and the decoder's own message comes through.
  result<updateManifest> notJson =
      decodeForProfile(signEnvelope("{\"files\":", s.pair.seed).value, false, s.keyText());
  ASSERT_TRUE(notJson.err);
  EXPECT_EQ(notJson.err.message(), "malformed JSON: unexpected end of input");
}

// Every field of a catalog record, for comparing records in tests.
std::string describe(const updateManifest& m) {
  // Puts each field into text, so that one comparison covers a whole record and a failure shows
  // both sides in full. Forms are added only when present, so a lost form or a changed order of
  // deltas shows as a difference. A new field has to be added here, or the round trip will not
  // notice its loss.
  auto file = [](const updateFile& f) {
    std::string out = f.Path + "|" + f.SHA256 + "|" + std::to_string(f.Size) + "|" + f.Policy;
    if (f.Compressed) {
      out += "|c:" + f.Compressed->Format + "," + f.Compressed->SHA256 + "," + std::to_string(f.Compressed->Size);
    }
    for (const deltaForm& d : f.Deltas) out += "|d:" + d.Base + "," + d.SHA256 + "," + std::to_string(d.Size);
    return out + "\n";
  };
  std::string out = std::to_string(m.Version) + " " + m.Family + " " + m.Release + " " + std::to_string(m.MinUpdater) + "\n";
  for (const updateFile& f : m.Files) out += file(f);
  out += "obsolete\n";
  for (const updateFile& f : m.Obsolete) out += file(f);
  return out;
}

// Adds the optional parts to the base catalog: a file with a compressed form and two deltas, an
// empty file with a delta alone, and an obsolete entry with nothing but path and digest.
updateManifest codecCatalog() {
  result<updateManifest> m = decodeCatalogJSON(validCatalog().dump());
  // An ASSERT cannot be used here, since it returns without a value and this function has a
  // result.
  EXPECT_FALSE(m.err);
  updateFile table;
  table.Path = "System-ru/Строки.dat";
  table.SHA256 = digest('e');
  // 3145728 bytes, the number that RoundTrip expects in the encoded text.
  table.Size = 3 << 20;
  table.Policy = std::string(policyRequired);
  table.Compressed = objectForm{std::string(formatZstd), digest('f'), 220000};
  table.Deltas = {{digest('1'), digest('2'), 900}, {digest('3'), digest('4'), 1200}};
  m.value.Files.push_back(table);
  updateFile layout;
  layout.Path = "System-eu/Vorhaven_InterfaceUI.ini";
  layout.SHA256 = digest('5');
  layout.Size = 0;
  layout.Policy = std::string(policyPreserveExisting);
  layout.Deltas = {{digest('6'), digest('7'), 10}};
  m.value.Files.push_back(layout);
  updateFile guard;
  guard.Path = "System-ru/l2eguard.dll";
  guard.SHA256 = digest('8');
  m.value.Obsolete.push_back(guard);
  return m.value;
}

TEST(CatalogCodec, RoundTrip) {
  const updateManifest m = codecCatalog();
  // The record has to be valid in the first place; otherwise the round trip would say nothing
  // about catalogs that can be published.
  ASSERT_FALSE(validateManifest(m)) << validateManifest(m).message();
  const std::string encoded = encodeCatalogJSON(m);
  result<updateManifest> back = decodeCatalogJSON(encoded);
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_EQ(describe(back.value), describe(m));
  // Encoding the decoded record again must give the same bytes. This catches differences that
  // describe() leaves out, such as the order of members.
  EXPECT_EQ(encodeCatalogJSON(back.value), encoded);

  // A document in the published shape comes back byte for byte, and the
  // forms sit in a file entry exactly as launchers expect them.
  const std::string published = validCatalog().dump();
  EXPECT_EQ(encodeCatalogJSON(decodeCatalogJSON(published).value), published);
  EXPECT_NE(encoded.find("{\"path\":\"System-ru/Строки.dat\",\"sha256\":\"" + digest('e') +
                         "\",\"size\":3145728,\"policy\":\"required\",\"compressed\":{\"format\":\"zstd\",\"sha256\":\"" +
                         digest('f') + "\",\"size\":220000},\"deltas\":[{\"base\":\"" + digest('1') + "\",\"sha256\":\"" +
                         digest('2') + "\",\"size\":900},{\"base\":\"" + digest('3') + "\",\"sha256\":\"" + digest('4') +
                         "\",\"size\":1200}]}"),
            std::string::npos)
      << encoded;
  // An obsolete entry is its path and digest; a file without forms has no
  // member for them.
  EXPECT_NE(encoded.find("\"obsolete\":[{\"path\":\"System-ru/l2eguard.dll\",\"sha256\":\"" + digest('8') + "\"}]"),
            std::string::npos);
  EXPECT_EQ(encodeCatalogJSON(decodeCatalogJSON(published).value).find("compressed"), std::string::npos);
}

// Members are matched without regard to letter case, so two names that differ only in case would
// be read as one and the later would overwrite the earlier. A file entry and a form are separate
// objects, which is why sha256 and size may stand in both lists.
TEST(CatalogCodec, MemberNamesNeverFoldTogether) {
  const std::vector<std::string> entryNames = {catalogMember::path,   catalogMember::sha256,     catalogMember::size,
                                               catalogMember::policy, catalogMember::compressed, catalogMember::deltas};
  const std::vector<std::string> formNames = {catalogMember::format, catalogMember::base, catalogMember::sha256,
                                              catalogMember::size};
  for (const auto* names : {&entryNames, &formNames}) {
    for (std::size_t i = 0; i < names->size(); ++i) {
      // Starting at i + 1 compares each pair once and never a name with itself.
      for (std::size_t j = i + 1; j < names->size(); ++j) {
        EXPECT_FALSE(equalFold((*names)[i], (*names)[j])) << (*names)[i] << " " << (*names)[j];
      }
    }
  }
}

// Forms that launchers drop: the file stays and goes whole.
TEST(CatalogCodec, MalformedFormsAreDropped) {
  const catalogJson good = {{"format", "zstd"}, {"sha256", digest('c')}, {"size", 5}};
  const catalogJson delta = {{"base", digest('b')}, {"sha256", digest('d')}, {"size", 7}};
  // Copies the well-formed form and replaces the given members, so that each row differs from a
  // good one in a single point.
  auto with = [&](catalogJson c) { catalogJson o = good; for (auto& [k, v] : c.items()) o[k] = v; return o; };
  auto withDelta = [&](catalogJson c) { catalogJson o = delta; for (auto& [k, v] : c.items()) o[k] = v; return o; };
  struct row {
    const char* name;
    catalogJson compressed;  // the member's value; a discarded value: no member
    catalogJson deltas;
    bool keepsCompressed;
    // Bad deltas are dropped one by one. In the row with five elements, the base "x", the bare
    // number 3 and the size -1 go, and the two good ones stay. A value that is no array gives no
    // deltas but leaves the compressed form alone.
    std::size_t deltasKept;
  } rows[] = {
      {"both well formed", good, catalogJson::array({delta}), true, 1},
      {"no members", catalogJson::value_t::discarded, catalogJson::value_t::discarded, false, 0},
      {"nulls", nullptr, nullptr, false, 0},
      {"compressed is a string", "zstd", catalogJson::array({delta}), false, 1},
      {"compressed is an array", catalogJson::array({good}), catalogJson::array(), false, 0},
      {"other format", with({{"format", "xz"}}), catalogJson::array(), false, 0},
      {"format in capitals", with({{"format", "ZSTD"}}), catalogJson::array(), false, 0},
      {"no format", [&] { catalogJson o = good; o.erase("format"); return o; }(), catalogJson::array(), false, 0},
      {"upper-case digest", with({{"sha256", digest('C')}}), catalogJson::array(), false, 0},
      {"size as text", with({{"size", "5"}}), catalogJson::array(), false, 0},
      {"size fraction", with({{"size", 5.5}}), catalogJson::array(), false, 0},
      {"size 0", with({{"size", 0}}), catalogJson::array(), false, 0},
      {"size over 512 MiB", with({{"size", 536870913}}), catalogJson::array(), false, 0},
      {"member names in any case", {{"FORMAT", "zstd"}, {"Sha256", digest('c')}, {"SIZE", 5}},
       catalogJson::array({{{"BASE", digest('b')}, {"sha256", digest('d')}, {"Size", 7}}}), true, 1},
      {"deltas is an object", good, delta, true, 0},
      {"one bad delta among good ones", good,
       catalogJson::array({delta, withDelta({{"base", "x"}}), 3, withDelta({{"size", -1}}), withDelta({{"size", 8}})}),
       true, 2},
      {"delta without base", good, catalogJson::array({[&] { catalogJson o = delta; o.erase("base"); return o; }()}),
       true, 0},
  };
  for (const row& r : rows) {
    catalogJson d = validCatalog();
    catalogJson& f = d["files"][4];
    // A discarded value adds no member at all, while null is written into the document as null.
    // The rows need both, as the reader could treat them differently.
    if (!r.compressed.is_discarded()) f["compressed"] = r.compressed;
    if (!r.deltas.is_discarded()) f["deltas"] = r.deltas;
    result<updateManifest> m = decodeAndValidate(d);
    ASSERT_FALSE(m.err) << r.name << ": " << m.err.message();
    const updateFile& got = m.value.Files[4];
    EXPECT_EQ(got.Compressed.has_value(), r.keepsCompressed) << r.name;
    EXPECT_EQ(got.Deltas.size(), r.deltasKept) << r.name;
    // The digest of the whole file is untouched, whatever happened to its forms, so the file can
    // still be fetched without them.
    EXPECT_EQ(got.SHA256, digest('a')) << r.name;
    if (r.keepsCompressed) {
      EXPECT_EQ(got.Compressed->SHA256, digest('c')) << r.name;
    }
    // Whatever survives has to pass the same check that is available for a single delta, so
    // dropping and checking cannot drift apart.
    for (const deltaForm& kept : got.Deltas) EXPECT_TRUE(validDeltaForm(kept)) << r.name;
  }

  // The later of two members wins, also when it is malformed.
  catalogJson twice = validCatalog();
  std::string doc = twice.dump();
  const std::string first = "\"policy\":\"required\"";
  // The first policy member belongs to file 0, so both spellings of the member land in that entry.
  // The second has no digest and is malformed; falling back to the good first one would leave a
  // value and fail the check below.
  doc.replace(doc.find(first), first.size(),
              first + ",\"compressed\":" + good.dump() + ",\"Compressed\":{\"format\":\"zstd\",\"size\":1}");
  result<updateManifest> m = decodeCatalogJSON(doc);
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_FALSE(m.value.Files[0].Compressed.has_value());

  // Obsolete entries never carry forms.
  catalogJson obsolete = validCatalog();
  // The path is one of those allowed as obsolete and the forms are well formed, so they are
  // dropped because of where they stand and not because of a fault. The catalog itself stays
  // valid.
  catalogJson o = entry("System-ru/l2eguard.dll");
  o["compressed"] = good;
  o["deltas"] = catalogJson::array({delta});
  obsolete["obsolete"].push_back(o);
  result<updateManifest> om = decodeAndValidate(obsolete);
  ASSERT_FALSE(om.err) << om.err.message();
  EXPECT_FALSE(om.value.Obsolete[0].Compressed.has_value());
  EXPECT_TRUE(om.value.Obsolete[0].Deltas.empty());
}

// A form describes how to obtain the bytes of one digest, so it has to change together with the
// digest. The old forms kept beside the new digest would lead to the wrong content.
TEST(CatalogCodec, CompatibilitySubstitutionTakesTheFormsOfItsContent) {
  const std::string standard = digest('1');
  const std::string compat = digest('2');
  catalogJson d = withCompatibilityFiles(standard, compat);
  // Both references point into the file array and are taken after the last entry was added; a
  // later push_back could move the entries and leave them dangling.
  catalogJson& localization = d["files"][d["files"].size() - 2];
  catalogJson& compatFile = d["files"][d["files"].size() - 1];
  localization["compressed"] = {{"format", "zstd"}, {"sha256", digest('a')}, {"size", 900}};
  localization["deltas"] = catalogJson::array({{{"base", digest('b')}, {"sha256", digest('c')}, {"size", 90}}});
  compatFile["compressed"] = {{"format", "zstd"}, {"sha256", digest('d')}, {"size", 800}};
  result<updateManifest> m = decodeCatalogJSON(d.dump());
  ASSERT_FALSE(m.err);
  applyCompatibilityProfile(m.value, standard, compat);
  const updateFile& f = m.value.Files[m.value.Files.size() - 2];
  EXPECT_EQ(f.SHA256, compat);
  ASSERT_TRUE(f.Compressed.has_value());
  EXPECT_EQ(f.Compressed->SHA256, digest('d'));
  // The compatibility file has no deltas, so the old ones must be gone: the forms are replaced as
  // a whole and not merged.
  EXPECT_TRUE(f.Deltas.empty());
}

// The last element is compared without regard to letter case, and the folder may be any, Sounds
// included. Unlike personalPath(), a bare name without a folder does not count.
TEST(CatalogCodec, PreservedPaths) {
  for (const char* p : {"System-eu/Vorhaven_InterfaceUI.ini", "System-ru/VORHAVENTARGETICONS.INI",
                        "Sounds/vorhaven_interfaceui.ini"}) {
    EXPECT_TRUE(preservedPath(p)) << p;
  }
  for (const char* p : {"System-ru/Vorhaven_InterfaceUI.ini.bak", "System-ru/xvorhaventargeticons.ini",
                        "vorhaven_interfaceui.ini", ""}) {
    EXPECT_FALSE(preservedPath(p)) << p;
  }
}

}  // namespace
}  // namespace kestrova
