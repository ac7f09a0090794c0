// Client folders, signed catalogs and object stores made for transaction tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "support/tempdir.h"
#include "support/test_server.h"

namespace kestrova::test {

// A fresh Ed25519 key for catalogs.
class catalogKey {
 public:
  catalogKey();
  catalogKey(const catalogKey&) = delete;
  catalogKey& operator=(const catalogKey&) = delete;
  // 64 hexadecimal digits.
  const std::string& keyText() const { return keyText_; }
  // Settings that verify envelopes with this key.
  options opts() const;
  std::string sign(std::string_view payload) const;

 private:
  std::string seed_;
  std::string keyText_;
};

// Whole-file helpers on full paths; failures fail the test.
void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

struct patchEntry {
  std::string path;
  std::string content;
  std::string policy = "required";
};

struct obsoleteEntry {
  std::string path;
  std::string content;  // the known old content that the patch removes
};

// What a catalog describes, with the content of every file.
struct patchSet {
  std::string release = "test release";
  std::vector<patchEntry> files;
  std::vector<obsoleteEntry> obsolete;

  std::string payload() const;
  // Content objects by digest.
  std::map<std::string, std::string> objects() const;
  const patchEntry* find(std::string_view path) const;
};

// The twelve files every catalog must list, with contents made from `tag`.
std::vector<patchEntry> requiredFiles(std::string_view tag);

// A valid client root (base files and the managed folders) in a temporary
// folder whose name is Cyrillic unless told otherwise.
class clientFolder {
 public:
  explicit clientFolder(std::string_view name = "Клиент Дускмор");
  const std::string& root() const { return root_; }
  // System-ru/L2.exe, the path the window keeps.
  std::string executable() const;
  std::string path(std::string_view managed) const;
  void put(std::string_view managed, std::string_view content) const;
  std::string get(std::string_view managed) const;
  bool has(std::string_view managed) const;
  void remove(std::string_view managed) const;
  // Makes `relative` (below the root) a symbolic link to `target`; false
  // when this platform cannot make links from a test.
  bool link(std::string_view relative, const std::string& target) const { return dir_.link(relative, target); }
  // Makes `relative` (below the root) another name of the file `target`.
  bool hardLink(std::string_view relative, const std::string& target) const { return dir_.hardLink(relative, target); }
  // Writes `relative` (below the root), making its folders.
  void write(std::string_view relative, std::string_view content) const { dir_.write(relative, content); }
  // Writes every file of the patch (the state the catalog describes).
  void install(const patchSet& patch) const;
  // Every entry below the root: relative path ("/" separated) to content,
  // "<dir>" for folders. Names in the root listed in `skipTop` are left out.
  std::map<std::string, std::string> snapshot(const std::vector<std::string>& skipTopPrefixes = {}) const;
  // Names directly in the root that begin with `prefix`.
  std::vector<std::string> entriesStartingWith(std::string_view prefix) const;

 private:
  test::tempDir dir_;
  std::string root_;
};

// Points `o` at an origin and a CDN stand-in as website and CDN, trusts the
// test CA their certificates chain to, and keeps the count of retries but
// pauses only briefly between them, so tests of a failing server do not wait
// for the growing pauses of a real network.
void reachServers(options& o, const testServer& origin, const testServer& cdn);

// A published tree served by an origin and a CDN stand-in (which serves the
// tree's "downloads" folder), both on loopback HTTPS.
class updateServer {
 public:
  updateServer();
  updateServer(const updateServer&) = delete;
  updateServer& operator=(const updateServer&) = delete;

  error startError() const;
  // Settings that reach these two servers and trust `key`.
  options opts(const catalogKey& key) const;
  // Writes the signed catalog and every object of `patch`; returns the envelope.
  std::string publish(const catalogKey& key, const patchSet& patch);
  // Removes one object from the tree.
  void unpublishObject(std::string_view content);
  testServer& origin() { return origin_; }
  testServer& cdn() { return cdn_; }
  // The base the run is given: the origin's downloads/duskmoore-update/.
  std::string updateBase() const;
  // Request paths of the catalog and of an object, on the origin and the CDN.
  static std::string catalogPath();
  static std::string originObject(std::string_view content);
  static std::string cdnObject(std::string_view content);
  const std::string& tree() const { return tree_.path(); }

 private:
  test::tempDir tree_;
  bool madeFolders_;
  testServer origin_;
  testServer cdn_;
};

}  // namespace kestrova::test
