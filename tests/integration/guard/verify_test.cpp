// Installed-state verification, the bounded reader, the verified catalog,
// the offline fallback and the check behind "Play".
#include <gtest/gtest.h>

#include <set>

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/folder_lock.h"
#include "core/verify.h"
#include "guard_fixture.h"
#include "links/settings.h"
#include "support/process.h"
#include "update/verified.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrova {
namespace {

using guardtest::en;
using guardtest::installedClient;
using guardtest::ru;
using test::tempDir;

// The digest is that of "old", yet the tests put other content or an empty folder at these paths
// and still expect a complaint. Presence alone makes an obsolete entry fail, so the recorded
// digest need not match.
updateFile obsoleteEntry(const char* path) {
  updateFile f;
  f.Path = path;
  f.SHA256 = sha256Hex("old");
  return f;
}

// No digest is set here because the content does not decide for this policy: a player's edited
// copy passes. The path must still hold a regular file, so a missing one or a folder is refused.
updateFile preservedEntry() {
  updateFile f;
  f.Path = "System-ru/Vorhaven_InterfaceUI.ini";
  f.Policy = "preserve_existing";
  return f;
}

TEST(sha256FileContext, digestsOfFilesAndAbsence) {
  tempDir dir("хеш");
  // The block is as long as one read of the hasher, so the cases sit around that boundary: 0, 3,
  // 32768, 32769 and 98306 bytes. The last one takes three full reads and a final one of 2 bytes.
  const std::string block(32 * 1024, 'k');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"пустой", ""}, {"малый", "abc"}, {"ровно-32к", block}, {"32к-и-байт", block + "x"}, {"три-блока", block + block + block + "yz"}};
  for (const auto& c : cases) {
    dir.write(c.name, c.content);
    result<std::string> d = sha256FileContext(context::background(), dir.at(c.name));
    ASSERT_FALSE(d.err) << c.name << ": " << d.err.message();
    EXPECT_EQ(d.value, sha256Hex(c.content)) << c.name;
  }
  // A literal digest of empty input, so the check does not rest on sha256Hex alone. It also shows
  // that an existing empty file yields 64 digits, unlike a missing file.
  EXPECT_EQ(sha256FileContext(context::background(), dir.at("пустой")).value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A missing file is the empty digest without an error.
  result<std::string> missing = sha256FileContext(context::background(), dir.at("нет"));
  // Absence is told by the empty value and not by an error, so a caller has to look at both. A
  // test of err alone would take a missing file for a hashed one.
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.value, "");

  dir.mkdir("папка");
  EXPECT_EQ(ru(sha256FileContext(context::background(), dir.at("папка")).err), "ожидался обычный файл: " + dir.at("папка"));
  EXPECT_EQ(en(sha256FileContext(context::background(), dir.at("папка")).err), "expected a regular file: " + dir.at("папка"));
#ifndef _WIN32
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(dir.at("канал").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until some process opens it for writing. Nobody
  // does so here, so a hasher that opened it that way would hang this test instead of failing it.
  EXPECT_EQ(ru(sha256FileContext(context::background(), dir.at("канал")).err), "ожидался обычный файл: " + dir.at("канал"));
#endif
}

// A reader over a real file that counts reads and cancels its context
// during one of them.
class cancellingReader final : public reader {
 public:
  // The wrapped reader is held by reference and must outlive this object. cancelAt counts from 1,
  // because the counter is raised before it is compared; 0 would never cancel.
  cancellingReader(reader& file, cancelFunc cancel, int cancelAt)
      : file_(file), cancel_(std::move(cancel)), cancelAt_(cancelAt) {}
  // The cancellation comes before the inner read, yet the data is still delivered as usual. The
  // hasher therefore gets no hint from the reader and has to ask its context before it reads
  // again.
  readResult read(char* buffer, std::size_t size) override {
    ++reads;
    sizes.insert(size);
    if (reads == cancelAt_) cancel_();
    return file_.read(buffer, size);
  }
  int reads = 0;
  // A set keeps distinct sizes only, so a single element at the end proves that the buffer size
  // was the same for each request.
  std::set<std::size_t> sizes;

 private:
  reader& file_;
  cancelFunc cancel_;
  int cancelAt_;
};

TEST(sha256FileContext, cancellationEndsWithinOneRead) {
  tempDir dir("отмена");
  dir.write("большой.dat", std::string(4 * 1024 * 1024, 'b'));  // 128 reads of 32 KiB
  result<platform::file> f = platform::openRead(dir.at("большой.dat"));
  ASSERT_FALSE(f.err);
  platform::fileReader file(f.value);
  cancelableContext ctx = withCancel(context::background());
  // The fifth read cancels, so at most 5 × 32 KiB = 160 KiB of the 4 MiB are read. A hasher that
  // asked its context only at the end would reach the whole file and a far higher count.
  cancellingReader source(file, ctx.cancel, 5);
  result<std::string> d = sha256Of(ctx.ctx, source);
  EXPECT_TRUE(is(d.err, errCanceled)) << d.err.message();
  EXPECT_EQ(source.reads, 5);  // no read after the one that saw the cancellation
  EXPECT_EQ(source.sizes, std::set<std::size_t>{32 * 1024});

  // The file variant asks the same context: a cancelled run reads nothing.
  cancelableContext done = withCancel(context::background());
  done.cancel();
  result<std::string> whole = sha256FileContext(done.ctx, dir.at("большой.dat"));
  EXPECT_TRUE(is(whole.err, errCanceled)) << whole.err.message();
  // The value is empty just as for a missing file, although this file exists. Only err tells the
  // two apart, so it has to be checked before the value.
  EXPECT_EQ(whole.value, "");
}

TEST(readSafe, boundedRegularFiles) {
  tempDir dir("состояние");
  // The limit is 4 MiB and inclusive: 4194304 bytes are accepted, 4194305 are refused. A refused
  // file gives an error, not its first 4 MiB.
  constexpr std::int64_t limit = 4194304;
  dir.write("ровно", std::string(limit, 'a'));
  dir.write("больше", std::string(limit + 1, 'a'));
  result<std::string> exact = readSafe(dir.at("ровно"), limit);
  ASSERT_FALSE(exact.err) << exact.err.message();
  EXPECT_EQ(exact.value.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(ru(readSafe(dir.at("больше"), limit).err), "неверный файл: " + dir.at("больше"));
  EXPECT_EQ(en(readSafe(dir.at("больше"), limit).err), "invalid file: " + dir.at("больше"));
  dir.mkdir("папка");
  EXPECT_EQ(ru(readSafe(dir.at("папка"), limit).err), "неверный файл: " + dir.at("папка"));
  // Not found is returned as it is.
  result<std::string> missing = readSafe(dir.at("нет"), limit);
  EXPECT_TRUE(platform::isNotFound(missing.err));
  // The platform error must not be replaced by the updater's own localized type, since callers
  // recognise a file that was never written through isNotFound.
  EXPECT_EQ(as<updaterError>(missing.err), nullptr);
#ifndef _WIN32
  // A file that holds more than its status said (the /proc files report
  // size 0) never yields more than the limit.
  std::string status = "/proc/" + std::to_string(::getpid()) + "/status";
  // A check of the reported size would pass, as 0 is below 16. The refusal can only come from
  // counting the bytes that were really read, and the status text is longer than 16 bytes.
  EXPECT_EQ(ru(readSafe(status, 16).err), "неверный файл: " + status);
#endif
}

TEST(verifyInstalled, matchesOnlyTheCatalogContent) {
  installedClient c;
  EXPECT_FALSE(verifyInstalled(context::background(), c.root, c.manifest, options{}));
  // Files the catalog does not list, personal files among them, are not
  // looked at.
  c.write("System-ru/User.ini", "личные настройки");
  c.write("Sounds/лишний.ogg", "x");
  EXPECT_FALSE(verifyInstalled(context::background(), c.root, c.manifest, options{}));

  // The callback receives catalog paths, one for each listed file and in catalog order. The two
  // extra files written above must not show up in the count.
  std::vector<std::string> visited;
  EXPECT_FALSE(verifyInstalled(context::background(), c.root, c.manifest, options{},
                               [&](const std::string& p) { visited.push_back(p); }));
  EXPECT_EQ(visited.size(), c.manifest.Files.size());
  EXPECT_EQ(visited.front(), "System-ru/L2.exe");

  // The catalog path is named, not the path on disk; the first in catalog
  // order wins.
  ASSERT_FALSE(platform::removeFile(c.at("System-eu/L2.ini")));
  c.write("System-eu/Plugins.ini", "изменён");
  error e = verifyInstalled(context::background(), c.root, c.manifest, options{});
  EXPECT_EQ(ru(e), "нужна проверка и обновление: System-eu/L2.ini");
  EXPECT_EQ(en(e), "check for updates to repair System-eu/L2.ini");
  c.write("System-eu/L2.ini", guardtest::contentOf("System-eu/L2.ini"));
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})), "нужна проверка и обновление: System-eu/Plugins.ini");

  // A required file that is a folder.
  ASSERT_FALSE(platform::removeFile(c.at("System-eu/Plugins.ini")));
  // Unlike a missing or altered file, a folder in a file's place is reported with its full path on
  // disk. The file had to be removed first, as mkdir cannot take a name in use.
  c.dir.mkdir("Клиент Duskmoore/System-eu/Plugins.ini");
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})),
            "ожидался обычный файл: " + c.at("System-eu/Plugins.ini"));

  cancelableContext done = withCancel(context::background());
  done.cancel();
  // Plugins.ini is still a folder at this point, so the cancelled run has a real failure to find.
  // It must report the cancellation and not that damage.
  EXPECT_TRUE(is(verifyInstalled(done.ctx, c.root, c.manifest, options{}), errCanceled));
}

TEST(verifyInstalled, preservedAndObsoleteEntries) {
  installedClient c({preservedEntry()}, {obsoleteEntry("System-ru/l2eguard.dll"), obsoleteEntry("System-eu/interface.guard")});
  const std::string preserved = "System-ru/Vorhaven_InterfaceUI.ini";
  c.write(preserved, "настройки игрока");  // the player's own copy
  EXPECT_FALSE(verifyInstalled(context::background(), c.root, c.manifest, options{}));

  ASSERT_FALSE(platform::removeFile(c.at(preserved)));
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})), "нужна проверка и обновление: " + preserved);
  c.dir.mkdir("Клиент Duskmoore/" + preserved);
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})), "ожидался обычный файл: " + c.at(preserved));
  ASSERT_FALSE(platform::removeDir(c.at(preserved)));
  // The preserved file is put back before the obsolete paths are tried. Listed files come before
  // obsolete ones in the order of failures, so its absence would otherwise be the one reported.
  c.write(preserved, guardtest::contentOf(preserved));

  // Anything at an obsolete path, an empty folder included, is a leftover.
  c.dir.mkdir("Клиент Duskmoore/System-eu/interface.guard");
  error e = verifyInstalled(context::background(), c.root, c.manifest, options{});
  EXPECT_EQ(ru(e), "остался прежний файл: System-eu/interface.guard");
  EXPECT_EQ(en(e), "obsolete file still present: System-eu/interface.guard");
  ASSERT_FALSE(platform::removeDir(c.at("System-eu/interface.guard")));
  // A plain file whose content does not have the digest recorded in the obsolete entry is a
  // leftover all the same.
  c.write("System-ru/l2eguard.dll", "старый");
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})), "остался прежний файл: System-ru/l2eguard.dll");
}

// verifyEvery names each failure verifyInstalled could stop at, in the same
// order and words, whatever the pool's size; its first is verifyInstalled's.
TEST(verifyEvery, everyFailureInCatalogOrder) {
  installedClient c({}, {obsoleteEntry("System-ru/l2eguard.dll")});
  // One worker hashes the files in turn, four may finish them in any order. The outcome has to be
  // the same, so both the intact and the damaged client are checked with each pool size.
  for (unsigned workers : {1U, 4U}) {
    options opts;
    opts.hashPool.workers = workers;
    EXPECT_TRUE(verifyEvery(context::background(), c.root, c.manifest, opts).empty()) << workers;
  }

  // The damage is done in another order than the catalog's: Plugins.ini, Engine.dll, L2.ini. The
  // expected list below puts Engine.dll first, so neither the time of the change nor the order in
  // which workers finish can explain a match.
  c.write("System-eu/Plugins.ini", "изменён");
  ASSERT_FALSE(platform::removeFile(c.at("System-ru/Engine.dll")));
  c.dir.mkdir("Клиент Duskmoore/System-eu/L2.ini.tmp");  // not in the catalog: not looked at
  ASSERT_FALSE(platform::removeFile(c.at("System-eu/L2.ini")));
  c.dir.mkdir("Клиент Duskmoore/System-eu/L2.ini");
  c.write("System-ru/l2eguard.dll", "старый");
  const std::vector<std::string> want = {
      "нужна проверка и обновление: System-ru/Engine.dll",
      "ожидался обычный файл: " + c.at("System-eu/L2.ini"),
      "нужна проверка и обновление: System-eu/Plugins.ini",
      "остался прежний файл: System-ru/l2eguard.dll",
  };
  // The path field holds the catalog path throughout, even for L2.ini, whose message names the
  // path on disk. Callers can match failures to catalog entries without parsing texts.
  const std::vector<std::string> paths = {"System-ru/Engine.dll", "System-eu/L2.ini", "System-eu/Plugins.ini",
                                          "System-ru/l2eguard.dll"};
  for (unsigned workers : {1U, 4U}) {
    options opts;
    opts.hashPool.workers = workers;
    // The vector has no lock of its own, so the test relies on the callback not being run by two
    // workers at the same time.
    std::vector<std::string> visited;
    std::vector<fileFailure> every =
        verifyEvery(context::background(), c.root, c.manifest, opts, [&](const std::string& p) { visited.push_back(p); });
    std::vector<std::string> texts, named;
    for (const fileFailure& f : every) {
      texts.push_back(ru(f.err));
      named.push_back(f.path);
    }
    EXPECT_EQ(texts, want) << workers;
    EXPECT_EQ(named, paths) << workers;
    // Intact files and obsolete paths are visited too, and a failure does not cut the walk short.
    // Progress can therefore be counted against the sum of both lists.
    EXPECT_EQ(visited.size(), c.manifest.Files.size() + c.manifest.Obsolete.size()) << workers;
    EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, opts)), want.front()) << workers;
  }
}

TEST(verifyInstalled, linkedSystemFolderAndDeepRoot) {
  installedClient c;
  ASSERT_FALSE(platform::removeAll(c.at("System-eu")));
  c.dir.mkdir("копия");
  // The real files are moved, not altered, so everything under System-ru can still be read through
  // the link with the right content. Comparing digests alone would not notice the link.
  ASSERT_FALSE(platform::renameNoReplace(c.at("System-ru"), c.dir.at("копия/System-ru")));
  // A skip here leaves the whole test, so the deep root below is then not tried either.
  if (!c.dir.link("Клиент Duskmoore/System-ru", c.dir.at("копия/System-ru"))) GTEST_SKIP() << "no links here";
  EXPECT_EQ(ru(verifyInstalled(context::background(), c.root, c.manifest, options{})),
            "ссылки и reparse points не поддерживаются: " + c.at("System-ru"));

  // A root deeper than 260 characters verifies like any other.
  tempDir deep("глубокий");
  std::string root = deep.path();
  while (root.size() < 280) root = joinPath(root, "вложенная-папка-клиента");
  test::makeClientRoot(root);
  std::vector<updateFile> files = guardtest::requiredEntries();
  guardtest::installEntries(root, files);
  updateManifest m = guardtest::manifestOf(files);
  EXPECT_FALSE(validateRoot(root)) << validateRoot(root).message();
  EXPECT_FALSE(verifyInstalled(context::background(), root, m, options{}));
  result<folderLock> lock = lockRoot(root);
  ASSERT_FALSE(lock.err) << lock.err.message();
  lock.value.release();
}

TEST(verifiedCatalog, savedAtomicallyAndReadBackVerified) {
  guardtest::signingKey key;
  installedClient c;
  std::string envelope = key.sign(c.manifest);
  std::string state = joinPath(c.root, stateFolderName);

  EXPECT_TRUE(platform::isNotFound(cachedManifest(c.root, key.opts()).err));
  ASSERT_FALSE(saveVerified(c.root, envelope));
  // The added space is harmless to JSON but changes the stored bytes. Reading it back proves that
  // the second save replaced the first, and that the envelope is returned exactly as stored and
  // not written anew from the parsed catalog.
  ASSERT_FALSE(saveVerified(c.root, envelope + " "));  // replaces the older file
  EXPECT_EQ(platform::listDir(state).value, std::vector<std::string>{verifiedCatalogName});
  EXPECT_EQ(c.dir.read("Клиент Duskmoore/.kestrova-updater/verified-manifest.json"), envelope + " ");

  result<cachedCatalog> cached = cachedManifest(c.root, key.opts());
  ASSERT_FALSE(cached.err) << cached.err.message();
  EXPECT_EQ(cached.value.envelope, envelope + " ");
  EXPECT_EQ(cached.value.manifest.Files.size(), c.manifest.Files.size());
  EXPECT_EQ(cached.value.manifest.Release, "тестовый выпуск");

  // A catalog signed with another key is refused on every read.
  guardtest::signingKey other;
  // The file is the one accepted a moment ago; only the key in the options differs. saveVerified
  // is given no key, so the signature has to be checked when the catalog is read.
  EXPECT_TRUE(cachedManifest(c.root, other.opts()).err);
}

TEST(verifiedCatalog, failedSaveLeavesNoTemporaryFile) {
  guardtest::signingKey key;
  installedClient c;
  std::string state = joinPath(c.root, stateFolderName);
  // A folder where the file belongs: the rename fails after the temporary
  // file was written.
  c.dir.mkdir("Клиент Duskmoore/.kestrova-updater/verified-manifest.json/занято");
  error e = saveVerified(c.root, key.sign(c.manifest));
  EXPECT_TRUE(e);
  EXPECT_EQ(platform::listDir(state).value, std::vector<std::string>{verifiedCatalogName});

  // A state folder that is a link is refused before anything is written.
  installedClient l;
  l.dir.mkdir("чужое");
  // A plain condition and not a skip, so the last case still runs where links cannot be made. A
  // write that followed the link would land in the other folder, hence the check that it stays
  // empty.
  if (l.dir.link("Клиент Duskmoore/.kestrova-updater", l.dir.at("чужое"))) {
    EXPECT_EQ(ru(saveVerified(l.root, "x")), "ссылки и reparse points не поддерживаются: " + joinPath(l.root, stateFolderName));
    EXPECT_TRUE(platform::listDir(l.dir.at("чужое")).value.empty());
  }

  // The state folder as a file.
  installedClient f;
  f.write(".kestrova-updater", "не папка");
  EXPECT_TRUE(saveVerified(f.root, "x"));
  EXPECT_EQ(f.dir.read("Клиент Duskmoore/.kestrova-updater"), "не папка");
}

TEST(verifiedCatalog, fromAnotherFolderTheContentDecides) {
  guardtest::signingKey key;
  installedClient a;
  installedClient b;
  ASSERT_FALSE(saveVerified(a.root, key.sign(a.manifest)));
  // The catalog is copied as it is, without being signed again. It lists paths relative to the
  // root and is not bound to the folder it was saved in, so it fits any client with the same
  // content.
  guardtest::writeVerified(b.root, a.dir.read("Клиент Duskmoore/.kestrova-updater/verified-manifest.json"));
  result<cachedCatalog> cached = cachedManifest(b.root, key.opts());
  ASSERT_FALSE(cached.err) << cached.err.message();
  EXPECT_FALSE(verifyInstalled(context::background(), b.root, cached.value.manifest, options{}));
  b.write("System-ru/Engine.dll", "другой движок");
  EXPECT_EQ(ru(verifyInstalled(context::background(), b.root, cached.value.manifest, options{})),
            "нужна проверка и обновление: System-ru/Engine.dll");
}

TEST(verifiedCatalog, compatibilityProfileFollowsTheReadingSystem) {
  guardtest::signingKey key;
  auto entry = [](const char* path, const char* digest) {
    updateFile f;
    f.Path = path;
    f.SHA256 = digest;
    f.Size = 10865;
    f.Policy = "required";
    return f;
  };
  std::vector<updateFile> files = guardtest::requiredEntries();
  tempDir dir("профиль");
  std::string root = dir.at("Клиент");
  test::makeClientRoot(root);
  guardtest::installEntries(root, files);
  // The two entries are added after the files were installed, so they exist in the catalog only.
  // That is enough, as this test reads the catalog and does not verify the folder. The 12 required
  // entries take indexes 0 to 11, which puts these at 12 and 13.
  files.push_back(entry("System-ru/Localization.ini", settings::compatLocalizationSha256));
  files.push_back(entry("System-ru/Kestrova-RU-Compat.ini", settings::compatFileSha256));
  // Saved while the system was Russian...
  {
    guardtest::writeVerified(root, key.sign(guardtest::manifestOf(files)));
    result<cachedCatalog> asRussian = cachedManifest(root, guardtest::withSystemLanguage(key.opts(), 0x0419));
    ASSERT_FALSE(asRussian.err) << asRussian.err.message();
    EXPECT_EQ(asRussian.value.manifest.Files[12].SHA256, settings::compatLocalizationSha256);
  }
  // ...and read on an English one: Localization.ini must hold the
  // compatibility content.
  result<cachedCatalog> asEnglish = cachedManifest(root, guardtest::withSystemLanguage(key.opts(), 0x0409));
  ASSERT_FALSE(asEnglish.err) << asEnglish.err.message();
  EXPECT_EQ(asEnglish.value.manifest.Files[12].Path, "System-ru/Localization.ini");
  EXPECT_EQ(asEnglish.value.manifest.Files[12].SHA256, settings::compatFileSha256);
  EXPECT_EQ(asEnglish.value.manifest.Files[13].SHA256, settings::compatFileSha256);
}

TEST(offlineReady, onlyAnUnreachableServerOverAMatchingFolder) {
  guardtest::signingKey key;
  installedClient c;
  ASSERT_FALSE(saveVerified(c.root, key.sign(c.manifest)));
  // The wrapped cause matters: offlineReady has to find errServerUnavailable below the outer text.
  // The unrelated error further down shows that other failures do not open the offline way.
  error unreachable = localizedError("не удалось получить каталог: %w", errServerUnavailable);
  std::vector<updateProgress> reports;
  progressCallback record = [&](updateProgress p) { reports.push_back(p); };

  error offline = offlineReady(context::background(), c.root, unreachable, record, key.opts());
  // Success is reported as an error value too, so a caller must test for errOfflineReady and
  // cannot read any error as a failure.
  EXPECT_TRUE(is(offline, errOfflineReady));
  EXPECT_FALSE(is(offline, errServerUnavailable));  // the cause is named, not wrapped
  EXPECT_EQ(ru(offline), errOfflineReady.message() + ": " + unreachable.message());
  EXPECT_EQ(en(offline), errorText("en", errOfflineReady) + ": " + errorText("en", unreachable));
  // A single closing report is sent, not one for each file. Both counters stand at 12 at once, and
  // the fields about transfers and start time keep their defaults because nothing was downloaded.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Phase, "offline");
  EXPECT_EQ(reports[0].Checked, 12);
  EXPECT_EQ(reports[0].Total, 12);
  EXPECT_EQ(reports[0].Path, "");
  EXPECT_EQ(reports[0].Updated + reports[0].Pending, 0);
  EXPECT_EQ(reports[0].Received + reports[0].Bytes, 0);
  EXPECT_EQ(reports[0].Started, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(is(offlineReady(context::background(), c.root, unreachable, {}, key.opts()), errOfflineReady));

  // Every other way the incoming failure comes back as it was.
  reports.clear();
  error other = newError("другая ошибка");
  EXPECT_EQ(offlineReady(context::background(), c.root, other, record, key.opts()), other);
  cancelableContext cancelled = withCancel(context::background());
  cancelled.cancel();
  // The caller gets the server failure back and not errCanceled, so the original reason is not
  // lost.
  EXPECT_EQ(offlineReady(cancelled.ctx, c.root, unreachable, record, key.opts()), unreachable);

  // The files still match, but an unfinished update alone rules out offline use, even when its
  // folder is empty. It is removed again so that the next case has one cause only.
  c.dir.mkdir("Клиент Duskmoore/" + std::string(pendingFolderName));
  EXPECT_EQ(offlineReady(context::background(), c.root, unreachable, record, key.opts()), unreachable);
  ASSERT_FALSE(platform::removeDir(joinPath(c.root, pendingFolderName)));

  c.write("System-eu/Interface.u", "повреждён");
  EXPECT_EQ(offlineReady(context::background(), c.root, unreachable, record, key.opts()), unreachable);

  // No catalog was ever saved here. The not-found error from looking for it stays hidden, and the
  // server failure is what the caller sees.
  installedClient never;
  EXPECT_EQ(offlineReady(context::background(), never.root, errServerUnavailable, record, key.opts()), errServerUnavailable);
  EXPECT_TRUE(reports.empty());
}

TEST(prepareClient, verifiesUnderTheLockBeforePlay) {
  guardtest::signingKey key;
  installedClient c;
  std::string exe = joinPath(c.root, "System-ru", "L2.exe");

  error first = prepareClient(exe, key.opts());
  // Only the start of the text is compared, as the rest comes from the platform error and differs
  // between systems. That error stays wrapped, so isNotFound still recognises it.
  EXPECT_EQ(ru(first).rfind("сначала выполните проверку патча: ", 0), 0u) << ru(first);
  EXPECT_EQ(en(first).rfind("verify the patch first: ", 0), 0u) << en(first);
  EXPECT_TRUE(platform::isNotFound(first));

  ASSERT_FALSE(saveVerified(c.root, key.sign(c.manifest)));
  EXPECT_FALSE(prepareClient(exe, key.opts()));
  // Either system folder is accepted and names are compared without regard to case. The spelling
  // need not exist on disk, which matters where file names are case-sensitive.
  EXPECT_FALSE(prepareClient(joinPath(c.root, "system-EU", "l2.EXE"), key.opts()));
  result<folderLock> lock = lockRoot(c.root);  // released by prepareClient
  ASSERT_FALSE(lock.err);
  // A lock that is already held is refused at once, even when the holder is this same process.
  // Were prepareClient to keep its own lock, the lockRoot call above would fail in the same way.
  EXPECT_EQ(ru(prepareClient(exe, key.opts())), "уже выполняется обновление этой папки клиента");
  lock.value.release();

  for (const std::string& wrong : {joinPath(c.root, "System-ru", "game.exe"), joinPath(c.root, "Maps", "L2.exe"), c.root}) {
    EXPECT_EQ(prepareClient(wrong, key.opts()), errNotClientRoot) << wrong;
  }

  // Here the player is told how to recover, whereas offlineReady passes over the same folder
  // without a word and returns the failure it was given.
  c.dir.mkdir("Клиент Duskmoore/" + std::string(pendingFolderName));
  EXPECT_EQ(ru(prepareClient(exe, key.opts())), "обнаружено незавершённое обновление; нажмите «Проверить и обновить»");
  EXPECT_EQ(en(prepareClient(exe, key.opts())), "an update was interrupted. Select Check for updates to recover");
  ASSERT_FALSE(platform::removeDir(joinPath(c.root, pendingFolderName)));

  c.write("System-ru/Interface.xdat", "изменён");
  EXPECT_EQ(ru(prepareClient(exe, key.opts())), "нужна проверка и обновление: System-ru/Interface.xdat");
  // Asked for every failure: the same first one is returned, the rest are listed.
  c.write("System-eu/L2.exe", "изменён");
  std::vector<fileFailure> every;
  // The list includes the failure that is also returned, so two altered files give two entries.
  // Without the list the caller learns of the first one only.
  EXPECT_EQ(ru(prepareClient(exe, key.opts(), nullptr, {}, &every)), "нужна проверка и обновление: System-ru/Interface.xdat");
  ASSERT_EQ(every.size(), 2u);
  EXPECT_EQ(every[1].path, "System-eu/L2.exe");
  EXPECT_EQ(ru(every[1].err), "нужна проверка и обновление: System-eu/L2.exe");
  // Both altered files are still in place, yet the missing folder is what gets reported: the root
  // is validated before any content is compared.
  ASSERT_FALSE(platform::removeAll(joinPath(c.root, "Animations")));
  EXPECT_EQ(prepareClient(exe, key.opts()), errNotClientRoot);
}

}  // namespace
}  // namespace kestrova
