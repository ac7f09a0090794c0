// The install plan: scanning a client folder, the journal format, and the
// validation of a journal against its signed catalog.
#include <gtest/gtest.h>

#include "core/envelope.h"
#include "core/sha256.h"
#include "language/messages.h"
#include "links/settings.h"
#include "support/client_fixture.h"
#include "update/plan.h"

namespace kestrova {
namespace {

using test::catalogKey;
using test::clientFolder;
using test::patchSet;
using test::requiredFiles;

// Sixty-four copies of one character have the length of a SHA-256 digest in hex, so hex('a')
// stands in for a well-formed digest where no real content is needed, and hex('a').substr(1) is
// one character too short.
std::string hex(char c) { return std::string(64, c); }

// Compares the whole encoded text, so the order of members and the absence of spaces are part of
// the journal format. The entry for a created file has an empty before, the one for a removed file
// an empty after and size 0.
TEST(JournalFormat, WritesCompactMembersInOrder) {
  installPlan plan;
  // The explicit length is needed because the first byte is NUL, at which a plain C string would
  // end. The six bytes 00 ff 20 65 6e 76 become AP8gZW52 in base64, so the envelope is handled as
  // raw bytes and not as text.
  plan.Envelope = std::string("\x00\xff env", 6);
  plan.Changes = {{"System-ru/l2.ini", "", hex('a'), 12}, {"System-ru/l2eguard.dll", hex('b'), "", 0}};
  EXPECT_EQ(encodePlan(plan),
            "{\"envelope\":\"AP8gZW52\",\"changes\":["
            "{\"path\":\"System-ru/l2.ini\",\"before\":\"\",\"after\":\"" + hex('a') + "\",\"size\":12},"
            "{\"path\":\"System-ru/l2eguard.dll\",\"before\":\"" + hex('b') + "\",\"after\":\"\",\"size\":0}]}");

  // The way back must restore the NUL and the 0xff byte of the envelope as well as every field of
  // both changes.
  auto back = decodePlan(encodePlan(plan));
  ASSERT_FALSE(back.err) << back.err.message();
  EXPECT_EQ(back.value.Envelope, plan.Envelope);
  EXPECT_EQ(back.value.Changes, plan.Changes);

  // A plan without changes still writes both members, with an empty array and not null.
  installPlan empty;
  EXPECT_EQ(encodePlan(empty), "{\"envelope\":\"\",\"changes\":[]}");
}

TEST(JournalFormat, ReadsWithTheCommonReaderRules) {
  // Names in any letter case, unknown members ignored, the later duplicate wins.
  auto loose = decodePlan(
      "{\"ENVELOPE\":\"eA==\",\"extra\":[1,2],\"Changes\":[{\"PATH\":\"System-ru/a.ini\",\"Before\":null,"
      "\"after\":\"x\",\"SIZE\":3,\"size\":4}]}");
  ASSERT_FALSE(loose.err) << loose.err.message();
  // The base64 text eA== is the single byte x, found although the member is spelled ENVELOPE.
  EXPECT_EQ(loose.value.Envelope, "x");
  ASSERT_EQ(loose.value.Changes.size(), 1u);
  // A null Before reads as the empty string, which means the file did not exist. SIZE and size are
  // the same member once case is ignored, so 3 is read first and then replaced by 4.
  EXPECT_EQ(loose.value.Changes[0], (fileChange{"System-ru/a.ini", "", "x", 4}));

  // A missing changes member and a null one both read as an empty list. Refusing an empty journal
  // is left to validatePlan.
  for (const char* noChanges : {"{\"envelope\":\"\"}", "{\"envelope\":\"\",\"changes\":null}"}) {
    auto r = decodePlan(noChanges);
    ASSERT_FALSE(r.err) << noChanges;
    EXPECT_TRUE(r.value.Changes.empty()) << noChanges;
  }

  // In turn: an envelope that is not base64, a number in place of a string, a fraction in place of
  // an integer, an object in place of the array, a second value after the first, and an array at
  // the top level.
  for (const char* bad : {"{\"envelope\":\"@@@@\",\"changes\":[]}", "{\"envelope\":1}",
                          "{\"changes\":[{\"size\":1.5}]}", "{\"changes\":{}}", "{} {}", "[]"}) {
    EXPECT_TRUE(decodePlan(bad).err) << bad;
  }
}

// Catalog and client folder for the scan tests. Fill in patch before calling sign, since envelope
// and manifest are computed there once and do not follow later edits.
struct scanFixture {
  catalogKey key;
  clientFolder client;
  patchSet patch;
  std::string envelope;
  updateManifest manifest;

  // Signs the patch and decodes the result with the same key, so that the manifest given to
  // buildPlan is the one its envelope holds. It returns void because ASSERT_FALSE needs that.
  void sign() {
    envelope = key.sign(patch.payload());
    auto decoded = decodeForProfile(envelope, false, key.keyText());
    ASSERT_FALSE(decoded.err) << decoded.err.message();
    manifest = decoded.value;
  }
};

// Sixteen catalog files and two obsolete ones, mixed so that each outcome occurs: current,
// outdated, missing, preserved and present, preserved and missing, obsolete and present, obsolete
// and absent.
TEST(BuildPlan, ListsCreatesReplacesAndRemovalsInPlanOrder) {
  scanFixture f;
  f.patch.files = requiredFiles("new");
  // Two paths with the same content: both need a change of their own, but their 14 bytes are
  // counted once in the total below.
  f.patch.files.push_back({"SysTextures/Ёлка.utx", "shared content"});
  f.patch.files.push_back({"Sounds/Ёлка.uax", "shared content"});
  f.patch.files.push_back({"System-eu/Vorhaven_InterfaceUI.ini", "catalog copy", "preserve_existing"});
  f.patch.files.push_back({"System-ru/vorhaventargeticons.ini", "catalog copy", "preserve_existing"});
  // Only the System-ru copy is put on disk. The System-eu one is already gone, so it must not
  // appear in the plan.
  f.patch.obsolete = {{"System-ru/l2eguard.dll", "old guard"}, {"System-eu/l2eguard.dll", "old guard"}};
  f.sign();

  // On disk: the first six files current, l2.ini outdated in System-eu, the
  // rest of System-eu missing, one preserved file the player's own, one
  // obsolete file with its known content.
  for (int i = 0; i < 6; ++i) f.client.put(f.patch.files[i].path, f.patch.files[i].content);
  f.client.put("System-eu/l2.ini", "older");
  // This differs from the catalog copy, yet the preserve_existing policy means an existing file
  // gives no change at all.
  f.client.put("System-eu/Vorhaven_InterfaceUI.ini", "the player's layout");
  f.client.put("System-ru/l2eguard.dll", "old guard");

  std::vector<updateProgress> calls;
  auto scan = buildPlan(context::background(), f.client.root(), f.envelope,
                        [&](updateProgress p) { calls.push_back(p); }, f.manifest, options{});
  ASSERT_FALSE(scan.err) << scan.err.message();

  // Before records the digest of what is on disk now, not of any earlier catalog's content.
  const std::string oldL2 = sha256Hex("older");
  std::vector<fileChange> want;
  // Files 6 to 11 are the System-eu half of the required files. Only l2.ini exists there, so it
  // alone has a Before and the other five are creates.
  for (int i = 6; i < 12; ++i) {
    const auto& e = f.patch.files[i];
    want.push_back({e.path, e.path == "System-eu/l2.ini" ? oldL2 : "", sha256Hex(e.content),
                    static_cast<std::int64_t>(e.content.size())});
  }
  // The list keeps the order of the catalog, with SysTextures ahead of Sounds, and removals come
  // after all catalog files.
  want.push_back({"SysTextures/Ёлка.utx", "", sha256Hex("shared content"), 14});
  want.push_back({"Sounds/Ёлка.uax", "", sha256Hex("shared content"), 14});
  want.push_back({"System-ru/vorhaventargeticons.ini", "", sha256Hex("catalog copy"), 12});
  want.push_back({"System-ru/l2eguard.dll", sha256Hex("old guard"), "", 0});
  EXPECT_EQ(scan.value.plan.Changes, want);
  EXPECT_EQ(scan.value.plan.Envelope, f.envelope);

  const updateProgress& last = scan.value.progress;
  EXPECT_EQ(last.Phase, "scan");
  EXPECT_EQ(last.Total, 16);
  EXPECT_EQ(last.Checked, 16);
  // Six System-eu files, two with the shared content and one missing preserved file make 9.
  EXPECT_EQ(last.Pending, 9);  // removals are not pending content
  // 12 bytes for the missing preserved file and 14 for the shared content, plus the six System-eu
  // files added in the loop.
  std::int64_t distinct = 12 + 14;
  for (int i = 6; i < 12; ++i) distinct += static_cast<std::int64_t>(f.patch.files[i].content.size());
  EXPECT_EQ(last.Bytes, distinct);  // the shared content counts once
  EXPECT_EQ(last.Path, "System-ru/vorhaventargeticons.ini");

  // One call before each file, with the files finished so far, and one at the end.
  ASSERT_EQ(calls.size(), 17u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(calls[i].Path, f.patch.files[i].path);
    EXPECT_EQ(calls[i].Checked, i);
    EXPECT_EQ(calls[i].Phase, "scan");
  }
  // The closing call counts all 16 files as checked, and Received is still 0 because a scan
  // fetches nothing.
  EXPECT_EQ(calls[16].Checked, 16);
  EXPECT_EQ(calls[16].Received, 0);
  EXPECT_EQ(f.client.get("System-eu/Vorhaven_InterfaceUI.ini"), "the player's layout");
}

TEST(BuildPlan, MatchingFolderGivesAnEmptyPlan) {
  scanFixture f;
  f.patch.files = requiredFiles("same");
  f.sign();
  f.client.install(f.patch);
  int calls = 0;
  auto scan = buildPlan(context::background(), f.client.root(), f.envelope, [&](updateProgress) { ++calls; },
                        f.manifest, options{});
  ASSERT_FALSE(scan.err) << scan.err.message();
  EXPECT_TRUE(scan.value.plan.Changes.empty());
  // Twelve files give twelve calls plus the closing one, even when there is nothing to change.
  EXPECT_EQ(calls, 13);
  EXPECT_EQ(scan.value.progress.Pending, 0);
}

// An obsolete file is planned for removal only if its content has the digest the catalog names.
// Other content stops the scan with an error, so a file the player changed is not deleted.
TEST(BuildPlan, StopsOnUnknownObsoleteContentAndOnCancellation) {
  scanFixture f;
  f.patch.files = requiredFiles("x");
  f.patch.obsolete = {{"System-eu/interface.guard", "known"}};
  f.sign();
  f.client.put("System-eu/interface.guard", "modified by the player");
  auto before = f.client.snapshot();

  // The empty braces pass no progress callback, which buildPlan accepts.
  auto scan = buildPlan(context::background(), f.client.root(), f.envelope, {}, f.manifest, options{});
  ASSERT_TRUE(scan.err);
  EXPECT_EQ(errorText("ru", scan.err),
            "неизвестная версия прежнего файла System-eu/interface.guard; сохраните его вне клиента перед повтором");
  EXPECT_EQ(errorText("en", scan.err),
            "unrecognized version of obsolete file System-eu/interface.guard. Back it up outside the client folder "
            "before retrying");
  EXPECT_EQ(f.client.snapshot(), before);

  // The folder still holds the modified obsolete file, so a scan that ran on would end with the
  // error above. Getting errCanceled shows that the scan stopped first.
  auto cancelled = withCancel(context::background());
  int calls = 0;
  auto stopped = buildPlan(cancelled.ctx, f.client.root(), f.envelope,
                           [&](updateProgress) {
                             // Cancels from inside the progress callback, before the third file is
                             // looked at. The limit of 4 below leaves room for one more call after
                             // that, far fewer than the 13 of a full scan.
                             if (++calls == 3) cancelled.cancel();
                           },
                           f.manifest, options{});
  EXPECT_TRUE(is(stopped.err, errCanceled)) << stopped.err.message();
  EXPECT_LE(calls, 4);
}

// ---- validatePlan ----

struct journalFixture {
  catalogKey key;
  patchSet patch;
  std::string envelope;

  journalFixture() {
    patch.files = requiredFiles("v");
    patch.obsolete = {{"System-ru/l2eguard.dll", "guard"}};
    envelope = key.sign(patch.payload());
  }
  // The change for a catalog file that was not there before: Before is empty, and After and Size
  // are what the catalog says, so validatePlan must accept it unedited.
  fileChange create(int i) const {
    const auto& e = patch.files[i];
    return {e.path, "", sha256Hex(e.content), static_cast<std::int64_t>(e.content.size())};
  }
  // The matching change for the obsolete file: Before is its known digest, After is empty and Size
  // is 0.
  fileChange removal() const { return {"System-ru/l2eguard.dll", sha256Hex("guard"), "", 0}; }
};

TEST(ValidatePlan, RejectsJournalsThatDisagreeWithTheCatalog) {
  journalFixture f;
  // A digest correct in length and characters apart from its upper-case letters, so that case
  // alone is the reason for refusal.
  const std::string upper = [&] {
    std::string h = sha256Hex("x");
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // Each case edits its own fresh copy of a valid journal. Entries 0 and 1 are creates and entry 2
  // is the removal, which is what the indexes in the table refer to.
  auto with = [&](auto edit) {
    std::vector<fileChange> changes{f.create(0), f.create(1), f.removal()};
    edit(changes);
    return changes;
  };
  struct testCase {
    const char* name;
    std::vector<fileChange> changes;
    const char* message;  // empty: valid
  };
  // The message shows which check refused the entry. A bad path, a repeated path or a malformed
  // Before makes the entry itself invalid. For a path among the catalog's files, any disagreement
  // is a mismatch with the catalog, even when an empty After makes it look like a removal. Any
  // other path is judged as a removal, and must be on the obsolete list with its known digest, no
  // After and size 0.
  const std::vector<testCase> cases = {
      {"valid", with([](auto&) {}), ""},
      {"replace", with([&](auto& c) { c[0].Before = sha256Hex("old"); }), ""},
      {"no changes", {}, "неверный журнал обновления"},
      {"invalid path", with([](auto& c) { c[0].Path = "Maps/a.unr"; }), "неверная запись журнала восстановления"},
      {"repeated path", with([&](auto& c) { c[1] = c[0]; }), "неверная запись журнала восстановления"},
      {"upper-case before", with([&](auto& c) { c[0].Before = upper; }), "неверная запись журнала восстановления"},
      {"short before", with([&](auto& c) { c[0].Before = hex('a').substr(1); }),
       "неверная запись журнала восстановления"},
      {"wrong after", with([&](auto& c) { c[0].After = sha256Hex("other"); }),
       "журнал не соответствует подписанному каталогу"},
      {"wrong size", with([](auto& c) { c[0].Size += 1; }), "журнал не соответствует подписанному каталогу"},
      {"before equals after", with([](auto& c) { c[0].Before = c[0].After; }),
       "журнал не соответствует подписанному каталогу"},
      {"removal of a catalog file", with([](auto& c) { c[0].After = ""; c[0].Size = 0; c[0].Before = hex('c'); }),
       "журнал не соответствует подписанному каталогу"},
      {"path in neither list", with([](auto& c) { c[2].Path = "System-eu/l2eguard.dll"; }), "неверная запись удаления"},
      {"removal with other before", with([](auto& c) { c[2].Before = sha256Hex("other"); }),
       "неверная запись удаления"},
      {"removal with size", with([](auto& c) { c[2].Size = 1; }), "неверная запись удаления"},
      {"removal with after", with([&](auto& c) { c[2].After = sha256Hex("guard"); }), "неверная запись удаления"},
      {"removal without before", with([](auto& c) { c[2].Before = ""; }), "неверная запись удаления"},
  };
  for (const testCase& tc : cases) {
    // The system language plays no part in these catalogs, so recovery and apply must give the
    // same answer for every case.
    for (bool recovery : {false, true}) {
      auto r = validatePlan(f.envelope, tc.changes, recovery, f.key.opts());
      if (std::string(tc.message).empty()) {
        EXPECT_FALSE(r.err) << tc.name << ": " << r.err.message();
        // On success the value is the decoded catalog with its 12 files, not the three changes of
        // the journal.
        EXPECT_EQ(r.value.Files.size(), 12u) << tc.name;
      } else {
        EXPECT_EQ(r.err.message(), tc.message) << tc.name << " recovery=" << recovery;
      }
    }
  }
}

TEST(ValidatePlan, CountsChangesWithinTheCatalogLimits) {
  catalogKey key;
  patchSet patch;
  patch.files = requiredFiles("n");
  // The loop stops on the size of the list, so the 12 required files are joined by 500 generated
  // ones, s0 to s499. Each has different content and therefore its own digest.
  for (int i = 0; patch.files.size() < 512; ++i) {
    patch.files.push_back({"Sounds/s" + std::to_string(i) + ".uax", "sound " + std::to_string(i)});
  }
  patch.obsolete = {{"System-ru/interface.guard", "g"}, {"System-eu/interface.guard", "g"},
                    {"System-ru/l2eguard.dll", "g"}, {"System-eu/l2eguard.dll", "g"}};
  const std::string envelope = key.sign(patch.payload());
  std::vector<fileChange> all;
  for (const auto& e : patch.files) {
    all.push_back({e.path, "", sha256Hex(e.content), static_cast<std::int64_t>(e.content.size())});
  }
  for (const auto& o : patch.obsolete) all.push_back({o.path, sha256Hex(o.content), "", 0});
  // Every entry of the largest catalog at once.
  ASSERT_EQ(all.size(), 516u);
  EXPECT_FALSE(validatePlan(envelope, all, false, key.opts()).err);

  // More changes than any catalog allows is refused before the entries are looked at.
  std::vector<fileChange> tooMany = all;
  while (tooMany.size() < 529) tooMany.push_back(all.back());
  // The surplus entries repeat the last removal, so they are invalid too. The message about the
  // journal as a whole shows that the count was checked first.
  EXPECT_EQ(validatePlan(envelope, tooMany, false, key.opts()).err.message(), "неверный журнал обновления");
  // With one entry fewer the count passes, and the first repeated path is what fails. Together the
  // two checks fix the limit at exactly 528.
  tooMany.resize(528);
  EXPECT_EQ(validatePlan(envelope, tooMany, false, key.opts()).err.message(), "неверная запись журнала восстановления");
}

TEST(ValidatePlan, RefusesAnEnvelopeThatNoLongerVerifies) {
  journalFixture f;
  const std::vector<fileChange> changes{f.create(0)};
  // Shows that the journal is valid under its own key, so the failures below come from the change
  // of key alone.
  ASSERT_FALSE(validatePlan(f.envelope, changes, true, f.key.opts()).err);
  // The same journal once the decoder trusts another key only: the
  // envelope's own error comes back, whatever the changes hold.
  catalogKey otherKey;
  auto direct = decodeForProfile(f.envelope, false, otherKey.keyText());
  ASSERT_TRUE(direct.err);
  for (bool recovery : {false, true}) {
    auto r = validatePlan(f.envelope, changes, recovery, otherKey.opts());
    EXPECT_EQ(r.err.message(), direct.err.message());
    // An empty list has an error of its own, as the table above shows, but the envelope is
    // verified first and its error wins.
    EXPECT_EQ(validatePlan(f.envelope, {}, recovery, otherKey.opts()).err.message(), direct.err.message());
  }
}

TEST(ValidatePlan, RecoveryFollowsTheProfileTheJournalWasWrittenUnder) {
  const std::string published = settings::compatLocalizationSha256;
  const std::string compat = settings::compatFileSha256;
  // With equal digests the two journals below would be identical, and nothing could tell the
  // profiles apart.
  if (published == compat) GTEST_SKIP() << "this build's two compatibility digests are equal";
  catalogKey key;
  // A catalog that names the two compatibility files by their pinned digests.
  std::string payload = patchSet{"compat", requiredFiles("c"), {}}.payload();
  // The pinned digests cannot be produced from test content, so the entries are spliced in as
  // text. The payload is cut just before the bracket that closes the file list, and the added text
  // closes the list and the object again. If that marker were not found, resize would throw.
  payload.resize(payload.find("],\"obsolete\""));
  payload += ",{\"path\":\"System-ru/Localization.ini\",\"sha256\":\"" + published +
             "\",\"size\":10865,\"policy\":\"required\"},{\"path\":\"System-ru/Kestrova-RU-Compat.ini\",\"sha256\":\"" +
             compat + "\",\"size\":10865,\"policy\":\"required\"}],\"obsolete\":[]}";
  const std::string envelope = key.sign(payload);
  // Both journals create Localization.ini and differ only in After. The catalog lists the
  // published digest for that path, so the compat digest is valid only under the compatibility
  // profile.
  const std::vector<fileChange> compatJournal{{"System-ru/Localization.ini", "", compat, 10865}};
  const std::vector<fileChange> plainJournal{{"System-ru/Localization.ini", "", published, 10865}};

  struct language {
    std::uint16_t id;
    bool russian;
  };
  // 0x0419 is the Windows language identifier for Russian, 0x0409 the one for US English.
  for (language lang : {language{0x0419, true}, language{0x0409, false}}) {
    options o = key.opts();
    o.systemLanguage = [&] { return lang.id; };
    // Recovery validates each journal under its own profile, on either system.
    EXPECT_FALSE(validatePlan(envelope, compatJournal, true, o).err) << lang.id;
    // A journal left by an interrupted update must stay recoverable even if the system language
    // has changed since it was written.
    EXPECT_FALSE(validatePlan(envelope, plainJournal, true, o).err) << lang.id;
    // Apply follows the system language.
    EXPECT_EQ(static_cast<bool>(validatePlan(envelope, compatJournal, false, o).err), lang.russian) << lang.id;
    // On a Russian system the published digest is accepted and the compat one refused; on any
    // other tested language it is the reverse.
    EXPECT_EQ(static_cast<bool>(validatePlan(envelope, plainJournal, false, o).err), !lang.russian) << lang.id;
  }
}

}  // namespace
}  // namespace kestrova
