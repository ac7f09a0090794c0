/*
 * Builds both ends of an update test: a client folder on disk and a signed catalog with its
 * content objects served over HTTPS. A patchSet is the common source: install writes its files
 * into the client folder, while publish signs its payload with a catalogKey and stores the same
 * contents under their SHA-256 digests. The options from updateServer::opts carry the verification
 * key and server addresses, so the key given there should be the one given to publish. Failures
 * are recorded through GoogleTest where they happen.
 */
#include "support/client_fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/client_rules.h"
#include "core/json_record.h"
#include "text/hex.h"
#include "core/sha256.h"
#include "update/download.h"
#include "language/reader.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "update/server.h"

namespace kestrova::test {

catalogKey::catalogKey() {
  auto pair = ed25519Generate();
  // ASSERT macros return from the function and so cannot be used in a constructor; EXPECT records
  // the failure and goes on.
  EXPECT_FALSE(pair.err) << pair.err.message();
  seed_ = pair.value.seed;
  keyText_ = encodeHex(pair.value.publicKey);
}

options catalogKey::opts() const {
  options o;
  o.verificationKey = keyText_;
  return o;
}

std::string catalogKey::sign(std::string_view payload) const {
  auto signedEnvelope = signEnvelope(payload, seed_);
  EXPECT_FALSE(signedEnvelope.err) << signedEnvelope.err.message();
  return signedEnvelope.value;
}

void writeFile(const std::string& path, std::string_view bytes) {
  auto created = platform::createTruncate(path);
  // ASSERT leaves only this function. A caller that must not go on after a failed write has to
  // check for it itself.
  ASSERT_FALSE(created.err) << path << ": " << created.err.message();
  ASSERT_FALSE(created.value.write(bytes.data(), bytes.size()));
  ASSERT_FALSE(created.value.close());
}

std::string readFile(const std::string& path) {
  auto opened = platform::openRead(path);
  EXPECT_FALSE(opened.err) << path << ": " << opened.err.message();
  if (opened.err) return {};
  platform::fileReader source(opened.value);
  auto bytes = readAll(source, std::int64_t{1} << 40);
  EXPECT_FALSE(bytes.err);
  return bytes.value;
}

bool exists(const std::string& path) { return !platform::lstatEntry(path).err; }

// Digests and sizes are worked out from the contents, so the payload agrees with objects(). A file
// holding "abc" is listed with size 3 and the digest that is also its key there. Obsolete entries
// get only a path and a digest, and objects() holds nothing for them.
std::string patchSet::payload() const {
  std::string out = "{\"version\":1,\"family\":\"duskmoore\",\"release\":" + json::quoteString(release) +
                    ",\"min_updater\":1,\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const patchEntry& f = files[i];
    if (i) out += ',';
    out += "{\"path\":" + json::quoteString(f.path) + ",\"sha256\":\"" + sha256Hex(f.content) +
           "\",\"size\":" + std::to_string(f.content.size()) + ",\"policy\":" + json::quoteString(f.policy) + "}";
  }
  out += "],\"obsolete\":[";
  for (std::size_t i = 0; i < obsolete.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":" + json::quoteString(obsolete[i].path) + ",\"sha256\":\"" +
           sha256Hex(obsolete[i].content) + "\"}";
  }
  out += "]}";
  return out;
}

std::map<std::string, std::string> patchSet::objects() const {
  std::map<std::string, std::string> out;
  // Files with equal contents share one digest and so one object.
  for (const patchEntry& f : files) out[sha256Hex(f.content)] = f.content;
  return out;
}

const patchEntry* patchSet::find(std::string_view path) const {
  for (const patchEntry& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::vector<patchEntry> requiredFiles(std::string_view tag) {
  std::vector<patchEntry> out;
  for (const char* folder : {"System-ru", "System-eu"}) {
    for (const char* name : {"l2.exe", "engine.dll", "interface.u", "interface.xdat", "l2.ini", "plugins.ini"}) {
      // Two folders times six names give the twelve entries. With tag "v1" the first is
      // System-ru/l2.exe holding "v1 System-ru/l2.exe", so each content differs and names its
      // file.
      std::string path = std::string(folder) + "/" + name;
      out.push_back({path, std::string(tag) + " " + path});
    }
  }
  return out;
}

clientFolder::clientFolder(std::string_view name) : dir_(name), root_(dir_.path()) { test::makeClientRoot(root_); }

std::string clientFolder::executable() const { return joinPath(root_, "System-ru", "L2.exe"); }
std::string clientFolder::path(std::string_view managed) const { return full(root_, managed); }
void clientFolder::put(std::string_view managed, std::string_view content) const {
  writeFile(path(managed), content);
}
std::string clientFolder::get(std::string_view managed) const { return readFile(path(managed)); }
bool clientFolder::has(std::string_view managed) const { return exists(path(managed)); }
void clientFolder::remove(std::string_view managed) const { EXPECT_FALSE(platform::removeFile(path(managed))); }

void clientFolder::install(const patchSet& patch) const {
  for (const patchEntry& f : patch.files) put(f.path, f.content);
}

std::map<std::string, std::string> clientFolder::snapshot(const std::vector<std::string>& skipTopPrefixes) const {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    auto names = platform::listDir(dir);
    EXPECT_FALSE(names.err) << dir;
    for (const std::string& name : names.value) {
      if (rel.empty()) {
        bool skip = false;
        // Prefixes count only at the top: "tmp" drops the root's tmp1 with all below it, but
        // System-ru/tmp1 stays.
        for (const std::string& p : skipTopPrefixes) skip = skip || name.starts_with(p);
        if (skip) continue;
      }
      const std::string entry = joinPath(dir, name);
      const std::string relative = rel.empty() ? name : rel + "/" + name;
      auto st = platform::lstatEntry(entry);
      EXPECT_FALSE(st.err) << entry;
      if (st.value.kind == platform::entryKind::directory) {
        out[relative] = "<dir>";
        walk(entry, relative);
      } else {
        out[relative] = readFile(entry);
      }
    }
  };
  walk(root_, "");
  return out;
}

std::vector<std::string> clientFolder::entriesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  auto names = platform::listDir(root_);
  EXPECT_FALSE(names.err);
  for (const std::string& n : names.value) {
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

namespace {

// Returns a value only so that it can run from the constructor's initializer list.
bool makePublishFolders(const test::tempDir& tree) {
  tree.mkdir("downloads/duskmoore-update/objects");
  return true;
}

}  // namespace

// Members are built in the order the class declares them: the tree, its folders, then the servers
// that serve it.
updateServer::updateServer()
    : tree_("опубликовано"),
      madeFolders_(makePublishFolders(tree_)),
      origin_(tree_.path()),
      cdn_(joinPath(tree_.path(), "downloads")) {}

void reachServers(options& o, const testServer& origin, const testServer& cdn) {
  setEndpoints(o, origin.url(), cdn.url());
  // One CA file is set for both servers, so the CDN's certificate has to chain to the same CA as
  // the origin's.
  o.http.caFile = origin.caFile();
  o.retries = {retryPolicy{}.retries, std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
}

options updateServer::opts(const catalogKey& key) const {
  options o = key.opts();
  reachServers(o, origin_, cdn_);
  return o;
}

error updateServer::startError() const {
  if (error e = origin_.startError()) return e;
  return cdn_.startError();
}

// May be called again for a newer patch: the manifest is replaced, while objects of earlier
// patches stay in the store.
std::string updateServer::publish(const catalogKey& key, const patchSet& patch) {
  const std::string envelope = key.sign(patch.payload());
  const std::string folder = joinPath(tree_.path(), "downloads", "duskmoore-update");
  (void)platform::removeFile(joinPath(folder, "client-manifest.json"));
  writeFile(joinPath(folder, "client-manifest.json"), envelope);
  for (const auto& [digest, content] : patch.objects()) {
    const std::string object = joinPath(joinPath(folder, "objects"), digest);
    // The name is the digest of the content, so a file already there holds the same bytes.
    if (!exists(object)) writeFile(object, content);
  }
  return envelope;
}

// The manifest is left as it was, so it can list an object that is gone.
void updateServer::unpublishObject(std::string_view content) {
  const std::string folder = joinPath(tree_.path(), "downloads", "duskmoore-update");
  EXPECT_FALSE(platform::removeFile(joinPath(joinPath(folder, "objects"), sha256Hex(content))));
}

std::string updateServer::updateBase() const { return origin_.url() + "downloads/duskmoore-update/"; }
std::string updateServer::catalogPath() { return "/downloads/duskmoore-update/client-manifest.json"; }
std::string updateServer::originObject(std::string_view content) {
  return "/downloads/duskmoore-update/objects/" + sha256Hex(content);
}
// The CDN serves the downloads folder as its root, so the path lacks the /downloads that
// originObject has.
std::string updateServer::cdnObject(std::string_view content) {
  return "/duskmoore-update/objects/" + sha256Hex(content);
}

}  // namespace kestrova::test
