// Shared pieces of the folder-guard tests: a client root in a Cyrillic
// temporary folder, catalogs signed with a key made for the test, and the
// verification key of the running process pointed at that key.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "text/hex.h"
#include "core/sha256.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "language/messages.h"
#include "support/tempdir.h"

namespace kestrova::guardtest {

// The twelve files every catalog must list, with some content each.
inline std::vector<updateFile> requiredEntries() {
  std::vector<updateFile> out;
  for (const char* folder : {"System-ru", "System-eu"}) {
    for (const char* name : {"L2.exe", "Engine.dll", "Interface.u", "Interface.xdat", "L2.ini", "Plugins.ini"}) {
      updateFile f;
      f.Path = std::string(folder) + "/" + name;
      f.Policy = "required";
      out.push_back(f);
    }
  }
  return out;
}

inline std::string contentOf(const std::string& catalogPath) { return "содержимое " + catalogPath + "\n"; }

// Writes each entry's content below `root` and fills in digest and size.
inline void installEntries(const std::string& root, std::vector<updateFile>& files) {
  for (updateFile& f : files) {
    std::string content = contentOf(f.Path);
    f.SHA256 = sha256Hex(content);
    f.Size = static_cast<std::int64_t>(content.size());
    std::string p = full(root, f.Path);
    ASSERT_FALSE(platform::makeDirAll(parentDir(p)));
    result<platform::file> out = platform::createTruncate(p, 0644);
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_FALSE(out.value.write(content.data(), content.size()));
    ASSERT_FALSE(out.value.close());
  }
}

inline std::string catalogJSON(const updateManifest& m) {
  auto entries = [](const std::vector<updateFile>& list) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const updateFile& f : list) {
      nlohmann::ordered_json e;
      e["path"] = f.Path;
      e["sha256"] = f.SHA256;
      e["size"] = f.Size;
      if (!f.Policy.empty()) e["policy"] = f.Policy;
      a.push_back(e);
    }
    return a;
  };
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["family"] = m.Family;
  j["release"] = m.Release;
  j["min_updater"] = m.MinUpdater;
  j["files"] = entries(m.Files);
  j["obsolete"] = entries(m.Obsolete);
  return j.dump();
}

inline updateManifest manifestOf(std::vector<updateFile> files, std::vector<updateFile> obsolete = {}) {
  updateManifest m;
  m.Version = 1;
  m.Family = "duskmoore";
  m.Release = "тестовый выпуск";
  m.MinUpdater = 1;
  m.Files = std::move(files);
  m.Obsolete = std::move(obsolete);
  return m;
}

// A signing key made for one test.
class signingKey {
 public:
  signingKey() {
    result<ed25519KeyPair> k = ed25519Generate();
    EXPECT_FALSE(k.err) << k.err.message();
    pair_ = k.value;
  }
  signingKey(const signingKey&) = delete;
  signingKey& operator=(const signingKey&) = delete;

  std::string publicText() const { return encodeHex(pair_.publicKey) + "\n"; }
  // Settings that verify envelopes with this key.
  options opts() const {
    options o;
    o.verificationKey = publicText();
    return o;
  }
  std::string sign(const updateManifest& m) const {
    result<std::string> env = signEnvelope(catalogJSON(m), pair_.seed);
    EXPECT_FALSE(env.err) << env.err.message();
    return env.value;
  }

 private:
  ed25519KeyPair pair_;
};

// The same settings on a system whose default language is `id`.
inline options withSystemLanguage(options o, std::uint16_t id) {
  o.systemLanguage = [id] { return id; };
  return o;
}

inline void writeVerified(const std::string& root, const std::string& envelope) {
  std::string dir = joinPath(root, stateFolderName);
  ASSERT_FALSE(platform::makeDirAll(dir));
  result<platform::file> f = platform::createTruncate(joinPath(dir, verifiedCatalogName), 0600);
  ASSERT_FALSE(f.err) << f.err.message();
  ASSERT_FALSE(f.value.write(envelope.data(), envelope.size()));
  ASSERT_FALSE(f.value.close());
}

// A valid client root in a Cyrillic temporary folder holding exactly what
// its catalog lists: the twelve required files and `extra`, each with its
// content from contentOf, and the `obsolete` entries.
struct installedClient {
  test::tempDir dir;
  std::string root = dir.at("Клиент Duskmoore");
  std::vector<updateFile> files = requiredEntries();
  updateManifest manifest;

  explicit installedClient(std::vector<updateFile> extra = {}, std::vector<updateFile> obsolete = {},
                           const char* tempName = "проверка")
      : dir(tempName) {
    test::makeClientRoot(root);
    files.insert(files.end(), extra.begin(), extra.end());
    installEntries(root, files);
    manifest = manifestOf(files, std::move(obsolete));
  }
  std::string at(std::string_view rel) const { return full(root, rel); }
  void write(std::string_view rel, std::string_view content) const {
    dir.write("Клиент Duskmoore/" + std::string(rel), content);
  }
};

// The Russian text of an error (its own message) and its English one.
inline std::string ru(const error& e) { return errorText("ru", e); }
inline std::string en(const error& e) { return errorText("en", e); }

}  // namespace kestrova::guardtest
