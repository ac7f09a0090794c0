// Crash consistency: an update run in a child process is ended abruptly just
// before each of its mutating file-system steps in turn. After every such
// end, recovery must leave each managed file exactly as before the update or
// exactly as the catalog says, must never lose a file the player owns, and
// the next run must reach the catalog state.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/client_rules.h"
#include "text/paths.h"
#include "language/messages.h"
#include "support/child_process.h"
#include "support/client_fixture.h"
#include "update/apply.h"
#include "update/run.h"
#include "update/stage.h"

namespace kestrova {
namespace {

using test::catalogKey;
using test::childOutcome;
using test::clientFolder;
using test::patchSet;
using test::requiredFiles;
using test::updateServer;

// Files the player owns: personal settings, a preserved file with the
// player's content, unknown files inside and outside the managed folders.
const std::map<std::string, std::string> playerFiles = {
    {"System-ru/User.ini", "player settings"},
    {"System-eu/Option.ini", "player options"},
    {"System-eu/Vorhaven_InterfaceUI.ini", "player layout"},
    {"System-ru/заметки.txt", "player notes"},
    {"Maps/своя.unr", "player map"},
};

// Release 2 replaces two files, creates two with one content, removes an
// obsolete file and offers a preserved file the player already has.
struct releases {
  patchSet v1;
  patchSet v2;
  releases() {
    v1.release = "v1";
    v1.files = requiredFiles("base");
    v1.files.push_back({"System-eu/Vorhaven_InterfaceUI.ini", "layout v1", "preserve_existing"});
    v1.files.push_back({"Sounds/Старый.uax", "sound v1"});
    v2 = v1;
    v2.release = "v2";
    v2.files[4].content = "ini v2";  // System-ru/l2.ini
    v2.files.back().content = "sound v2";
    v2.files.push_back({"SysTextures/Новая.utx", "texture v2"});
    v2.files.push_back({"SysTextures/Копия.utx", "texture v2"});
    v2.obsolete = {{"System-ru/l2eguard.dll", "old guard"}};
  }
};

// The managed files as one of the two releases leaves them, by name.
std::map<std::string, std::string> expectedState(const releases& r, bool updated) {
  std::map<std::string, std::string> out;
  const patchSet& p = updated ? r.v2 : r.v1;
  for (const auto& f : p.files) out[f.path] = f.content;
  if (!updated) out["System-ru/l2eguard.dll"] = "old guard";
  out["System-eu/Vorhaven_InterfaceUI.ini"] = "player layout";
  return out;
}

std::map<std::string, std::string> managedState(const clientFolder& client, const releases& r) {
  std::map<std::string, std::string> out;
  auto note = [&](const std::string& path) {
    if (client.has(path)) out[path] = client.get(path);
  };
  for (const auto& f : r.v1.files) note(f.path);
  for (const auto& f : r.v2.files) note(f.path);
  note("System-ru/l2eguard.dll");
  return out;
}

std::string describe(const std::map<std::string, std::string>& state) {
  std::ostringstream out;
  for (const auto& [path, content] : state) out << "  " << path << " = " << content << "\n";
  return out.str();
}

struct step {
  long number = 0;
  std::string operation;
  std::string path;
};

// What CreateProcess reports under Wine when the new process was ended
// before its start-up completed (ERROR_INTERNAL_ERROR); natively no start
// fails that way, and every failed start fails the test.
#ifdef _WIN32
constexpr unsigned long startCutShort = 1359;
#else
constexpr unsigned long startCutShort = 0;
#endif

struct crashHarness : ::testing::Test {
  catalogKey key;
  updateServer server;
  releases r;
  std::string envelope;

  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    ASSERT_FALSE(server.startError()) << server.startError().message();
    envelope = server.publish(key, r.v2);
  }

  // A client with release 1 and the player's files.
  void seed(const clientFolder& client) const {
    client.install(r.v1);
    client.put("System-ru/l2eguard.dll", "old guard");
    for (const auto& [path, content] : playerFiles) {
      test::writeFile(joinPath(client.root(), path), content);
    }
  }

  // A child whose start-up was cut short ran none of the update, so the
  // folder is as it was. Under Wine a stray SIGKILL meant for an ended
  // process can do that (docs/testing.md, "The crash harness under Wine"),
  // and only that run is made once more, saying so. Any other failed start,
  // and any child that started, counts as it ended.
  childOutcome runChild(const clientFolder& client, long killAt) {
    auto once = [&] {
      return test::runChild(test::helperProgram("crash_child"),
                            {client.root(), server.updateBase(), server.cdn().url(), key.keyText(),
                             server.origin().caFile(), std::to_string(killAt)});
    };
    childOutcome out = once();
    if (!out.started && out.startError == startCutShort) {
      std::printf("[ crash    ] crash_child for step %ld could not be started (error %lu), starting it once more\n",
                  killAt, out.startError);
      std::fflush(stdout);
      out = once();
    }
    return out;
  }

  // How a child ended, and whether the test servers still answer: a child
  // that could not reach a server that is gone says nothing about crashes.
  std::string report(const childOutcome& out) {
    std::string text = out.started ? "exit " + std::to_string(out.exitCode) + ":\n" + out.output
                                   : "not started (error " + std::to_string(out.startError) + ")\n";
    for (auto [name, s] : {std::pair<const char*, test::testServer*>{"origin", &server.origin()},
                           {"CDN", &server.cdn()}}) {
      const int served = s->totalCount();
      text += std::string("test server ") + name + ": " +
              (served < 0 ? std::string("not answering (its program has ended)")
                          : std::to_string(served) + " requests so far") +
              "\n";
    }
    return text;
  }

  static std::vector<step> steps(const std::string& output) {
    std::vector<step> out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("step ")) continue;
      std::istringstream words(line.substr(5));
      step s;
      words >> s.number >> s.operation;
      std::getline(words, s.path);
      if (!s.path.empty() && s.path[0] == ' ') s.path.erase(0, 1);
      out.push_back(s);
    }
    return out;
  }

  // The player's files are exactly as they were.
  void expectPlayerFilesKept(const clientFolder& client, const std::string& when) const {
    for (const auto& [path, content] : playerFiles) {
      const std::string onDisk = joinPath(client.root(), path);
      ASSERT_TRUE(test::exists(onDisk)) << when << ": lost " << path;
      EXPECT_EQ(test::readFile(onDisk), content) << when << ": " << path;
    }
  }

  // After recovery the folder is wholly the old release or wholly the new one.
  bool expectConsistent(const clientFolder& client, const std::string& when) const {
    const auto now = managedState(client, r);
    const bool old = now == expectedState(r, false);
    const bool updated = now == expectedState(r, true);
    EXPECT_TRUE(old || updated) << when << ": the managed files are neither release:\n" << describe(now);
    return updated;
  }

  void finishAndCheck(const clientFolder& client, const std::string& when) {
    childOutcome final = runChild(client, 0);
    if (final.exitCode != 0) {
      std::string tree;
      for (const auto& [path, content] : client.snapshot()) tree += "  " + path + "\n";
      ADD_FAILURE() << when << ": the next run failed, " << report(final) << "folder afterwards:\n" << tree;
    }
    EXPECT_EQ(managedState(client, r), expectedState(r, true)) << when;
    expectPlayerFilesKept(client, when + ", after the next run");
    EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty()) << when;
    EXPECT_EQ(test::readFile(joinPath(joinPath(client.root(), stateFolderName), verifiedCatalogName)), envelope)
        << when;
  }
};

TEST_F(crashHarness, EveryStepOfAnUpdateCanBeCutOff) {
  // A run to the end lists the steps.
  std::vector<step> all;
  std::string pendingPath;
  {
    clientFolder client;
    seed(client);
    childOutcome full = runChild(client, 0);
    ASSERT_TRUE(full.started);
    ASSERT_EQ(full.exitCode, 0) << report(full);
    all = steps(full.output);
    EXPECT_EQ(managedState(client, r), expectedState(r, true));
    pendingPath = joinPath(client.root(), pendingFolderName);
  }
  ASSERT_GT(all.size(), 15u);

  // Where each step belongs: preparation up to the publishing rename, apply
  // up to the commit rename, then recording the result.
  std::map<std::string, int> byPhase;
  std::string phase = "prepare";
  std::vector<std::string> phaseOf;
  for (const step& s : all) {
    std::string p = phase;
    if (s.operation == "rename" && baseName(s.path).starts_with(workFolderPrefix)) {
      p = "publish";
      phase = "apply";
    } else if (s.operation == "rename" && baseName(s.path) == pendingFolderName && phase == "apply") {
      p = "commit";
      phase = "record";
    }
    phaseOf.push_back(p);
    ++byPhase[p];
  }
  EXPECT_EQ(byPhase["publish"], 1);
  EXPECT_EQ(byPhase["commit"], 1);
  // Two moves per replaced file, one per created or removed file.
  EXPECT_EQ(byPhase["apply"], 7) << "every file move of the apply is a crash point";

  int killed = 0;
  for (const step& s : all) {
    const std::string when = "killed before step " + std::to_string(s.number) + " (" + phaseOf[s.number - 1] +
                             ": " + s.operation + " " + baseName(s.path) + ")";
    SCOPED_TRACE(when);
    clientFolder client;
    seed(client);
    childOutcome cut = runChild(client, s.number);
    ASSERT_TRUE(cut.killed) << report(cut);
    ++killed;
    expectPlayerFilesKept(client, when);

    error recovered = recoverPending(client.root(), key.opts());
    EXPECT_FALSE(recovered) << errorText("en", recovered);
    EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
    const bool updated = expectConsistent(client, when);
    // Only a run that got past its commit can have left the new release.
    if (updated) {
      EXPECT_TRUE(phaseOf[s.number - 1] == "record") << when;
    }
    expectPlayerFilesKept(client, when + ", after recovery");
    finishAndCheck(client, when);
  }
  std::printf("[ crash    ] %d kill points: %d prepare, 1 publish, %d apply, 1 commit, %d record\n", killed,
              byPhase["prepare"], byPhase["apply"], byPhase["record"]);
  EXPECT_EQ(killed, static_cast<int>(all.size()));
}

TEST_F(crashHarness, RecoveryItselfCanBeCutOff) {
  std::vector<step> all;
  {
    clientFolder client;
    seed(client);
    childOutcome full = runChild(client, 0);
    ASSERT_EQ(full.exitCode, 0) << report(full);
    all = steps(full.output);
  }
  long publish = 0, commit = 0;
  for (const step& s : all) {
    if (s.operation == "rename" && baseName(s.path).starts_with(workFolderPrefix)) publish = s.number;
    if (s.operation == "rename" && baseName(s.path) == pendingFolderName && publish) commit = s.number;
  }
  ASSERT_GT(commit, publish + 1);

  // A run cut off after the publishing rename and before its commit, at each
  // step in turn; then the next run, which begins by recovering, cut off at
  // each step of that recovery (up to just after the recovered folder is
  // archived). Recovery and a full run must still succeed afterwards.
  int killed = 0;
  for (long first = publish + 1; first <= commit; ++first) {
    std::vector<step> second;
    {
      clientFolder client;
      seed(client);
      childOutcome cut = runChild(client, first);
      ASSERT_TRUE(cut.killed) << "step " << first << ", " << report(cut);
      childOutcome full = runChild(client, 0);
      ASSERT_EQ(full.exitCode, 0) << report(full);
      second = steps(full.output);
    }
    std::size_t recoverySteps = 0;
    for (std::size_t i = 0; i < second.size(); ++i) {
      if (second[i].operation == "rename" && baseName(second[i].path) == pendingFolderName) {
        recoverySteps = i + 2;
        break;
      }
    }
    ASSERT_GT(recoverySteps, 1u);
    for (std::size_t i = 0; i < recoverySteps; ++i) {
      const step& s = second[i];
      const std::string when = "run cut at step " + std::to_string(first) + ", recovering run cut at step " +
                               std::to_string(s.number) + " (" + s.operation + " " + baseName(s.path) + ")";
      SCOPED_TRACE(when);
      clientFolder client;
      seed(client);
      childOutcome cut = runChild(client, first);
      ASSERT_TRUE(cut.killed) << "step " << first << ", " << report(cut);
      cut = runChild(client, s.number);
      ASSERT_TRUE(cut.killed) << "step " << s.number << ", " << report(cut);
      ++killed;
      expectPlayerFilesKept(client, when);
      error recovered = recoverPending(client.root(), key.opts());
      EXPECT_FALSE(recovered) << errorText("en", recovered);
      expectConsistent(client, when);
      finishAndCheck(client, when);
    }
  }
  std::printf("[ crash    ] %d kill points in recoveries of %ld cut-off applies\n", killed, commit - publish);
}

}  // namespace
}  // namespace kestrova
