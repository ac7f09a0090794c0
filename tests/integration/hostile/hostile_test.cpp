// Update runs against servers and disks that fight back. The server cases go
// through the operators' tool (`kestrova update`, a child process) against
// the fault-injecting HTTPS origin and CDN stand-in; the disk-full and
// locked-file cases drive the update run in-process, where a fault hook can
// pick the moment. Every case checks the outcome message, that nothing was
// written outside the client root and its transaction folders, that no
// managed file was lost, and that the next honest run still succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/client_rules.h"
#include "core/sha256.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "language/context.h"
#include "language/messages.h"
#include "support/client_fixture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "update/apply.h"
#include "update/plan.h"
#include "update/partial.h"
#include "update/run.h"
#include "update/stage.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::catalogKey;
using test::patchEntry;
using test::patchSet;
using test::requiredFiles;
using test::testServer;
using test::updateServer;

#ifndef _WIN32
// std::filesystem speaks UTF-8 through char8_t.
fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string utf8Of(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Every entry below `dir`: relative path to content, "<dir>" for folders and
// "-> target" for links (never followed). Top-level names starting with one
// of `skip` are left out.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const fs::path base = pathOf(dir);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::u8string generic = it->path().lexically_relative(base).generic_u8string();
    const std::string relative(generic.begin(), generic.end());
    const std::string top = relative.substr(0, relative.find('/'));
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || top.starts_with(s);
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[relative] = "-> " + utf8Of(fs::read_symlink(it->path(), ec));
    } else if (it->is_directory()) {
      out[relative] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[relative] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  return out;
}
#endif

// Two releases of a small patch; v2 changes most files, adds files in
// SysTextures and Sounds and removes an obsolete guard file.
patchSet release(const std::string& tag) {
  patchSet p;
  p.release = "release " + tag;
  p.files = requiredFiles(tag);
  p.files.push_back({"SysTextures/Текстуры.utx", "textures " + tag + std::string(40000, 't')});
  if (tag != "v1") p.files.push_back({"Sounds/звук.uax", "sound " + tag});
  return p;
}

#ifdef KESTROVA_TOOL

struct toolRun {
  int code = -1;
  std::string out;
  std::string err;
  // Outcomes go to standard output, failures and their causes to standard error.
  std::string text() const { return out + err; }
};

// Runs `kestrova ARGS` with its standard output and error kept in files;
// `during` (if set) is called every 20 ms while it runs and may signal it.
toolRun runTool(const std::vector<std::string>& args, const std::string& scratch,
                const std::function<void(pid_t)>& during = {}, const std::string& program = KESTROVA_TOOL) {
  toolRun r;
  const std::string outFile = joinPath(scratch, "stdout"), errFile = joinPath(scratch, "stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  int status = 0;
  for (int waited = 0;; waited += 20) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (waited > 120000) {  // a run that ignores its own limits: end it and fail
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "kestrova update did not end within two minutes";
      break;
    }
    if (during) during(pid);
    ::usleep(20000);
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::readFile(outFile);
  r.err = test::readFile(errFile);
  return r;
}

struct hostileServer : ::testing::Test {
  catalogKey key;
  test::tempDir sandbox{"враждебный сервер"};
  std::string root;
  std::string outside;
  updateServer server;
  patchSet v1 = release("v1");
  patchSet v2 = release("v2");
  std::map<std::string, std::string> outsideBefore;

  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    ASSERT_FALSE(server.startError()) << server.startError().message();
    root = sandbox.at("Клиент Дускмор");
    test::makeClientRoot(root);
    sandbox.write("снаружи/важное.txt", "player's own file");
    sandbox.mkdir("scratch");
    outside = sandbox.at("снаружи");
    // v1 installed and recorded as verified, so that the offline outcome is
    // possible; the server then offers v2.
    server.publish(key, v1);
    const toolRun first = update();
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    server.publish(key, v2);
    outsideBefore = snapshot(sandbox.path(), {"Клиент", "scratch"});
  }

  toolRun update(const std::function<void(pid_t)>& during = {}) {
    return runTool({"update", "--lang", "ru", "--pub", key.keyText(), "--base", server.origin().url(), "--cdn", server.cdn().url(),
                    "--ca", server.origin().caFile(), root},
                   sandbox.at("scratch"), during);
  }
  std::string objectOf(const patchSet& p, std::string_view path) const { return p.find(path)->content; }
  // Both places an object is fetched from.
  void onObject(std::string_view content, const std::function<void(testServer&, const std::string&)>& script) {
    script(server.cdn(), updateServer::cdnObject(content));
    script(server.origin(), updateServer::originObject(content));
  }

  // The client holds exactly `p` (and nothing of a half-made transaction),
  // and nothing outside the client root changed.
  void expectIntact(const patchSet& p) {
    for (const patchEntry& f : p.files) {
      std::ifstream in(pathOf(full(root, f.path)), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(sha256Hex(content), sha256Hex(f.content)) << f.path;
    }
    for (const auto& entry : fs::directory_iterator(pathOf(root))) {
      const std::string name = utf8Of(entry.path().filename());
      EXPECT_FALSE(name.starts_with(workFolderPrefix) || name == pendingFolderName) << name << " left behind";
    }
    EXPECT_EQ(snapshot(sandbox.path(), {"Клиент", "scratch"}), outsideBefore);
  }
  // The names in the root that start with `prefix`.
  std::vector<std::string> archives(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(pathOf(root))) {
      const std::string name = utf8Of(entry.path().filename());
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  // After the fault is gone, the next run brings the client to v2.
  void expectRecovers() {
    const toolRun again = update();
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    expectIntact(v2);
  }
};

// What a run against a misbehaving server ends in.
struct serverCase {
  const char* name;
  std::function<void(hostileServer&)> script;
  int code;             // 1 failure, 3 offline outcome (installed v1 still verified)
  const char* message;  // part of the outcome printed on standard output
};

TEST_F(hostileServer, misbehavingServersFailCleanly) {
  const std::string sound = objectOf(v2, "Sounds/звук.uax");
  const std::string failed = text("ru", "Не удалось обновить клиент.\n");
  const std::string offline = text("ru", "Локальный патч проверен");
  const serverCase cases[] = {
      {"endless object body without a length",
       [&](hostileServer& t) { t.onObject(sound, [](testServer& s, const std::string& p) { s.sendEndless(p); }); }, 1,
       "неверный SHA-256"},
      {"endless object body declaring a terabyte",
       [&](hostileServer& t) {
         t.onObject(sound, [](testServer& s, const std::string& p) { s.sendEndless(p, std::int64_t{1} << 40); });
       },
       1, "неверный SHA-256"},
      {"endless catalog body",
       [](hostileServer& t) { t.server.origin().sendEndless(updateServer::catalogPath()); }, 1,
       "каталог слишком большой"},
      {"object declared one byte shorter than it is",
       [&](hostileServer& t) {
         t.onObject(sound, [&](testServer& s, const std::string& p) {
           s.serveBody(p, sound, static_cast<std::int64_t>(sound.size()) - 1);
         });
       },
       1, "неверный SHA-256"},
      {"object declared longer than what is sent",
       [&](hostileServer& t) {
         t.onObject(sound, [&](testServer& s, const std::string& p) {
           s.serveBody(p, sound.substr(0, sound.size() / 2), static_cast<std::int64_t>(sound.size()) + 1000);
         });
       },
       3, offline.c_str()},
      {"catalog declared longer than what is sent",
       [](hostileServer& t) {
         const std::string envelope = test::readFile(
             joinPath(t.server.tree(), "downloads", "duskmoore-update") + "/client-manifest.json");
         t.server.origin().serveBody(updateServer::catalogPath(), envelope,
                                     static_cast<std::int64_t>(envelope.size()) + 1);
       },
       3, offline.c_str()},
      {"object content that does not match its name",
       [&](hostileServer& t) {
         t.onObject(sound, [](testServer& s, const std::string& p) { s.serveBody(p, "other sound"); });
       },
       1, "неверный SHA-256"},
      {"object with extra bytes after its content",
       [&](hostileServer& t) { t.onObject(sound, [](testServer& s, const std::string& p) { s.sendExtra(p, 1); }); },
       1, "неверный SHA-256"},
  };
  for (const serverCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*this);
    const toolRun r = update();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.text().find(c.code == 3 ? offline : failed), std::string::npos) << r.text();
    EXPECT_NE(r.text().find(c.message), std::string::npos) << r.text();
    expectIntact(v1);
    server.origin().clear(updateServer::catalogPath());
    onObject(sound, [](testServer& s, const std::string& p) { s.clear(p); });
    // Each case starts without what an earlier one kept of the object.
    ASSERT_FALSE(platform::removeAll(partialFolder(root)));
  }
  expectRecovers();
}

TEST_F(hostileServer, redirectToAnotherHostIsNotFollowed) {
  testServer other;
  ASSERT_FALSE(other.startError());
  const std::string sound = objectOf(v2, "Sounds/звук.uax");
  for (const bool catalog : {true, false}) {
    SCOPED_TRACE(catalog ? "catalog" : "object");
    if (catalog) {
      server.origin().answerStatus(updateServer::catalogPath(), 302, other.url() + "client-manifest.json");
    } else {
      onObject(sound, [&](testServer& s, const std::string& p) { s.answerStatus(p, 301, other.url() + "x"); });
    }
    const toolRun r = update();
    // A redirect is a server failure; installed v1 is still verified.
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(other.totalCount(), 0);
    expectIntact(v1);
    server.origin().clear(updateServer::catalogPath());
    onObject(sound, [](testServer& s, const std::string& p) { s.clear(p); });
    // Each case starts without what an earlier one kept of the object.
    ASSERT_FALSE(platform::removeAll(partialFolder(root)));
  }
  expectRecovers();
}

TEST_F(hostileServer, stalledServerEndsPromptlyOnCancellation) {
  const std::string sound = objectOf(v2, "Sounds/звук.uax");
  struct stallCase {
    const char* name;
    std::string path;
    testServer* server;
  } cases[] = {
      {"catalog, after the headers", updateServer::catalogPath(), &server.origin()},
      {"object, after the headers", updateServer::cdnObject(sound), &server.cdn()},
  };
  for (stallCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->stallAfter(c.path, 0);
    // The run that installed v1 asked for the catalog too: only a request of
    // this run shows that it is under way (and has its Ctrl+C handler).
    const int asked = c.server->count(c.path);
    bool interrupted = false;
    int afterInterrupt = 0;
    const toolRun r = update([&](pid_t pid) {
      if (!interrupted && c.server->count(c.path) > asked) {
        ::usleep(200000);  // let the client sit in the stalled read
        ::kill(pid, SIGINT);
        interrupted = true;
      } else if (interrupted) {
        afterInterrupt += 20;
      }
    });
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_NE(r.text().find(text("ru", "Обновление отменено")), std::string::npos) << r.text();
    // The run ends on the cancellation, not on the 600 s request limit.
    EXPECT_LT(afterInterrupt, 15000);
    expectIntact(v1);
    c.server->clear(c.path);
  }
  expectRecovers();
}

TEST_F(hostileServer, signedCatalogsAreJudgedByKeyAndContent) {
  // Another key's signature: refused, and no offline fallback either.
  catalogKey stranger;
  server.publish(stranger, v2);
  toolRun r = update();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.text().find("подпись каталога не прошла проверку"), std::string::npos) << r.text();
  expectIntact(v1);

  // An older catalog signed with the right key is accepted: there is no
  // rollback protection (a known limit), so the client goes back to it.
  patchSet v0 = release("v0");
  server.publish(key, v0);
  r = update();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  expectIntact(v0);

  server.publish(key, v2);
  expectRecovers();
}

TEST_F(hostileServer, catalogPathsThatLeaveTheirFolderAreRefused) {
  std::vector<std::string> paths = {
      "System-ru/../../escape.ini", "../escape.ini", "/etc/escape.ini", "System-ru//escape.ini",
      "C:/escape.ini", "C:\\escape.ini", "System-ru\\escape.ini", "System-ru/escape.ini:stream",
      "System-ru/escape.ini.", "System-ru/escape.ini ", "System-ru/CON", "System-ru/nul.txt",
      "System-ru/COM1.ini", "System-ru/lpt¹", "System-ru/L2.INI", "system-ru/escape.ini",
      "System-ru/a/escape.ini", "Maps/escape.unr", "System-ru/esc\x01ape.ini", "System-ru/escape.ini\\..\\..\\x",
  };
  paths.emplace_back("System-ru/es\0cape.ini", 21);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    patchSet hostile = v2;
    hostile.files.push_back({path, "escaped content"});
    server.publish(key, hostile);
    const toolRun r = update();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.text().find("неверная запись каталога"), std::string::npos) << r.text();
    expectIntact(v1);
  }
  EXPECT_FALSE(fs::exists(pathOf(sandbox.at("escape.ini"))));
  server.publish(key, v2);
  expectRecovers();
}

TEST_F(hostileServer, linksPlantedBetweenRunsAreRefused) {
  // A managed file turned into a link to a file outside the client.
  const std::string ini = full(root, "System-ru/l2.ini");
  ASSERT_FALSE(platform::removeFile(ini));
  ASSERT_TRUE(sandbox.link("Клиент Дускмор/System-ru/l2.ini", joinPath(outside, "важное.txt")));
  toolRun r = update();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.text().find("ссылки и reparse points не поддерживаются"), std::string::npos) << r.text();
  EXPECT_EQ(test::readFile(joinPath(outside, "важное.txt")), "player's own file");
  ASSERT_FALSE(platform::removeFile(ini));

  // A managed folder turned into a link to a folder outside.
  const std::string sounds = joinPath(root, "Sounds");
  ASSERT_FALSE(platform::removeAll(sounds));
  ASSERT_TRUE(sandbox.link("Клиент Дускмор/Sounds", outside));
  r = update();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.text().find("ссылки и reparse points не поддерживаются"), std::string::npos) << r.text();
  EXPECT_EQ(snapshot(sandbox.path(), {"Клиент", "scratch"}), outsideBefore);
  ASSERT_FALSE(platform::removeFile(sounds));
  ASSERT_FALSE(platform::makeDirAll(sounds));

  // The player's missing file comes back with the next honest run.
  expectRecovers();
}

TEST_F(hostileServer, aLinkPlantedInTheBackupAreaIsRemovedAndTheFolderRepaired) {
  // A transaction that a crash interrupted after its first change: l2.ini
  // holds the new content, its backup lies in old/System-ru. Someone then
  // swaps old/System-ru for a link to a folder outside the client that holds
  // a file of the same name.
  const std::string envelope = key.sign(v2.payload());
  const patchEntry* ini = v2.find("System-ru/l2.ini");
  const patchEntry* oldIni = v1.find("System-ru/l2.ini");
  installPlan plan{envelope, {{ini->path, sha256Hex(oldIni->content), sha256Hex(ini->content),
                               static_cast<std::int64_t>(ini->content.size())}},
                   {}};
  const std::string pending = joinPath(root, pendingFolderName);
  for (const char* dir : {"", "/new", "/old", "/old/System-eu", "/old/SysTextures", "/old/Sounds"}) {
    ASSERT_FALSE(platform::makeDirAll(pending + dir));
  }
  test::writeFile(joinPath(pending, planFileName), encodePlan(plan));
  test::writeFile(full(root, ini->path), ini->content);
  sandbox.write("снаружи/backups/l2.ini", "outside, not a backup");
  ASSERT_TRUE(sandbox.link(std::string("Клиент Дускмор/") + pendingFolderName + "/old/System-ru",
                           joinPath(outside, "backups")));
  const auto before = snapshot(sandbox.path(), {"Клиент", "scratch"});
  outsideBefore = before;

  // The link goes itself, never followed; the transaction closes with a note
  // that names it, and the run repairs the folder from the catalog.
  toolRun r = update();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(sandbox.path(), {"Клиент", "scratch"}), before);
  EXPECT_FALSE(fs::exists(pathOf(pending)));
  expectIntact(v2);
  const auto recovered = archives(recoveredArchivePrefix);
  ASSERT_EQ(recovered.size(), 1u);
  const std::string note = test::readFile(joinPath(joinPath(root, recovered[0]), recoveryNoteName));
  EXPECT_NE(note.find("ссылка удалена: " + joinPath(joinPath(root, pendingFolderName), "old/System-ru")),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("link removed: "), std::string::npos) << note;

  // The next run has nothing to recover.
  r = update();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(archives(recoveredArchivePrefix).size(), 1u);
  expectIntact(v2);
}

// --connect-limit takes whole seconds within the overall limit of a request;
// anything else is a usage error that changes nothing.
TEST_F(hostileServer, connectLimitOutsideItsRangeIsAUsageError) {
  for (const char* bad : {"0", "601", "1.5", "15s", "-3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const toolRun r = runTool({"update", "--lang", "en", "--connect-limit", bad, "--pub", key.keyText(), "--base",
                               server.origin().url(), "--ca", server.origin().caFile(), root},
                              sandbox.at("scratch"));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("--connect-limit takes whole seconds from 1 to 600, not \"") + bad + "\""),
              std::string::npos)
        << r.err;
  }
  expectIntact(v1);
}

// The headless update under valgrind's memcheck: a first install, an
// update, and a run refused for a bad object. Any invalid access, use of
// uninitialised memory or definite leak fails the run.
TEST_F(hostileServer, updateIsCleanUnderMemcheck) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#else
  if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::vector<std::string> memcheck = {"--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                                             "--errors-for-leak-kinds=definite,indirect", "--track-fds=no",
                                             "--quiet", KESTROVA_TOOL};
  auto underValgrind = [&] {
    std::vector<std::string> args = memcheck;
    // Under memcheck, on a busy machine, a TLS handshake can take longer than
    // the launcher's 15 s: this run allows two minutes for it.
    for (const char* a : {"update", "--lang", "ru", "--connect-limit", "120", "--pub"}) args.emplace_back(a);
    for (const std::string& a : {key.keyText(), std::string("--base"), server.origin().url(), std::string("--cdn"),
                                 server.cdn().url(), std::string("--ca"), server.origin().caFile(), root}) {
      args.push_back(a);
    }
    return runTool(args, sandbox.at("scratch"), {}, "/usr/bin/valgrind");
  };
  const std::string sound = objectOf(v2, "Sounds/звук.uax");
  onObject(sound, [](testServer& s, const std::string& p) { s.serveBody(p, "other sound"); });
  toolRun r = underValgrind();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  expectIntact(v1);
  onObject(sound, [](testServer& s, const std::string& p) { s.clear(p); });
  r = underValgrind();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  expectIntact(v2);
#endif
}

#endif  // KESTROVA_TOOL

#ifndef _WIN32

// The disk fills up while an object is being downloaded: a small tmpfs of
// our own, filled at the moment the first staged file is created.
TEST(hostileDisk, diskFullDuringDownloadLeavesTheClientAsItWas) {
  KESTROVA_REQUIRE_TEST_SERVER();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  catalogKey key;
  updateServer server;
  ASSERT_FALSE(server.startError());
  test::tempDir sandbox("полный диск");
  const std::string disk = sandbox.at("диск");
  sandbox.mkdir("диск");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=10m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountLater{disk};

  const std::string root = joinPath(disk, "Клиент");
  test::makeClientRoot(root);
  patchSet v1 = release("v1"), v2 = release("v2");
  for (const patchEntry& f : v1.files) test::writeFile(full(root, f.path), f.content);
  const std::string executable = joinPath(root, "System-ru", "L2.exe");
  const auto before = snapshot(root);

  server.publish(key, v2);
  const std::string filler = joinPath(disk, "filler");
  // The first object's partial file in the state folder's store.
  options filling = server.opts(key);
  filling.faults = [&](const char* operation, const std::string& path) {
    if (std::string_view(operation) != "create" || baseName(parentDir(path)) != partialFolderName) return;
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  };
  error e = updateClient(context::background(), server.updateBase(), executable, filling);
  ASSERT_TRUE(e);
  EXPECT_TRUE(hasSystemCode(e, ENOSPC)) << e.message();
  // Objects download side by side: the message names the one that met the full disk.
  bool named = false;
  for (const patchEntry& f : v2.files) named = named || e.message().starts_with(f.path + ": ");
  EXPECT_TRUE(named) << e.message();
  // The client as it was; the state folder keeps what arrived for the next try.
  EXPECT_EQ(snapshot(root, {stateFolderName}), before);

  // Room again: the same update goes through.
  ASSERT_FALSE(platform::removeFile(filler));
  e = updateClient(context::background(), server.updateBase(), executable, server.opts(key));
  EXPECT_FALSE(e) << e.message();
  for (const patchEntry& f : v2.files) EXPECT_EQ(test::readFile(full(root, f.path)), f.content) << f.path;
}

#else

// Another process holds a managed file open while the update applies: the
// move fails with a sharing violation, everything applied so far is rolled
// back, and the file is still there with its old content.
TEST(hostileDisk, fileLockedDuringApplyIsRolledBack) {
  KESTROVA_REQUIRE_TEST_SERVER();
  catalogKey key;
  updateServer server;
  ASSERT_FALSE(server.startError());
  test::clientFolder client;
  patchSet v1 = release("v1"), v2 = release("v2");
  client.install(v1);
  server.publish(key, v2);
  const std::string locked = client.path("System-eu/l2.ini");
  test::tempDir scratch("держатель");
  const std::string ready = scratch.at("ready");
  test::childProcess holder;
  // Once the transaction is published, the holder opens the file.
  options holding = server.opts(key);
  holding.faults = [&](const char* operation, const std::string& path) {
    if (std::string_view(operation) != "rename" || !baseName(path).starts_with(workFolderPrefix)) return;
    auto started = test::childProcess::start(test::programPath("guard_holder"), {"open", locked, ready});
    ASSERT_FALSE(started.err) << started.err.message();
    holder = std::move(started.value);
    ASSERT_TRUE(test::waitUntil([&] { return test::exists(ready); }));
  };
  error e = updateClient(context::background(), server.updateBase(), client.executable(), holding);
  holder.kill();
  holder.wait();
  ASSERT_TRUE(e);
  EXPECT_TRUE(hasSystemCode(e, 32)) << e.message();
  EXPECT_NE(errorText("en", e).find("Previous files restored."), std::string::npos) << errorText("en", e);
  for (const patchEntry& f : v1.files) EXPECT_EQ(client.get(f.path), f.content) << f.path;
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
}

#endif

}  // namespace
}  // namespace kestrova
