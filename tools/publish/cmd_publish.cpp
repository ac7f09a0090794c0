// kestrova publish: turns a patch folder laid out like a client root into a
// signed catalog and its content-addressed object store.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "core/catalog.h"
#include "core/ed25519.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "core/json_record.h"
#include "text/hex.h"
#include "core/readers.h"
#include "core/sha256.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "text/unicode.h"
#include "keyfile.h"
#include "served.h"
#include "language/messages.h"
#include "terminal.h"

namespace kestrova::tool {
namespace {

// The managed folders, in the order their files are listed.
constexpr const char* managedFolders[] = {"System-ru", "System-eu", "SysTextures", "Sounds"};

struct publishOptions {
  std::string keyFile;
  passphraseSource passphrase;
  std::string release;
  std::vector<updateFile> obsolete;
  std::string patchDir;
  std::string outDir;
};

struct patchFile {
  std::string path;  // managed path, "Folder/name"
  std::string source;
  std::int64_t size = 0;
  std::string digest;
};

int usage(const char* problem) {
  std::fprintf(stderr, "kestrova publish: %s\n", problem);
  std::fprintf(stderr,
               "usage: kestrova publish --key FILE [--passphrase-file FILE] --release TEXT "
               "[--obsolete PATH=SHA256 ...] PATCH_DIR OUT_DIR\n");
  return exitUsage;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kestrova publish: %s\n", what.c_str());
  return exitFailure;
}

int fail(const std::string& what, const error& err) { return fail(what + ": " + errorText("en", err)); }

// Files whose existing copy on a player's machine is the player's own.
bool preservedName(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  return lower == "vorhaven_interfaceui.ini" || lower == "vorhaventargeticons.ini";
}

// Walks the patch folder: only the managed folders at its top, only regular
// files directly inside them, nothing personal.
error collectFiles(const std::string& patchDir, std::vector<patchFile>& out, std::string& problem) {
  auto top = platform::listDir(patchDir);
  if (top.err) return top.err;
  std::sort(top.value.begin(), top.value.end());
  for (const std::string& name : top.value) {
    if (std::find(std::begin(managedFolders), std::end(managedFolders), name) == std::end(managedFolders)) {
      problem = "not a managed folder (only System-ru, System-eu, SysTextures and Sounds can be published): " + name;
      return newError(problem);
    }
  }
  for (const char* folder : managedFolders) {
    const std::string dir = joinPath(patchDir, folder);
    auto st = platform::lstatEntry(dir);
    if (st.err) {
      if (platform::isNotFound(st.err)) continue;
      return st.err;
    }
    if (st.value.kind != platform::entryKind::directory || st.value.reparsePoint) {
      problem = std::string("not a plain folder: ") + folder;
      return newError(problem);
    }
    auto names = platform::listDir(dir);
    if (names.err) return names.err;
    std::sort(names.value.begin(), names.value.end());
    for (const std::string& name : names.value) {
      const std::string managed = std::string(folder) + "/" + name;
      const std::string source = joinPath(dir, name);
      auto entry = platform::lstatEntry(source);
      if (entry.err) return entry.err;
      if (entry.value.kind != platform::entryKind::regular || entry.value.reparsePoint) {
        problem = "only regular files directly inside the managed folders can be published: " + managed;
        return newError(problem);
      }
      if (personalPath(managed)) {
        problem = "personal settings files are never published: " + managed;
        return newError(problem);
      }
      if (!validManagedPath(managed)) {
        problem = "not a valid managed path: " + managed;
        return newError(problem);
      }
      out.push_back({managed, source, entry.value.size, {}});
    }
  }
  return {};
}

// Hashes one file, showing progress on a terminal.
result<std::string> hashFile(const patchFile& f, progressLine& line, std::size_t index, std::size_t count) {
  if (error e = safePath(f.source)) return {{}, e};
  auto opened = platform::openRead(f.source);
  if (opened.err) return {{}, opened.err};
  platform::fileReader whole(opened.value);
  std::int64_t done = 0;
  progressReader source(context::background(), whole, [&](std::int64_t n) {
    done += n;
    line.show("hashing", formatf("%d/%d %s %s of %s", static_cast<long long>(index + 1),
                                 static_cast<long long>(count), f.path, byteText(done), byteText(f.size)));
  });
  result<std::string> digest = sha256Of(source);
  if (digest.err) return digest;
  if (error e = opened.value.close()) return {{}, e};
  return digest;
}

std::string catalogJSON(const publishOptions& o, const std::vector<patchFile>& files) {
  return json::objectWriter()
      .integer("version", 1)
      .text("family", "duskmoore")
      .text("release", o.release)
      .integer("min_updater", 1)
      .list("files", files,
            [](json::objectWriter& w, const patchFile& f) {
              w.text("path", f.path).text("sha256", f.digest).integer("size", f.size);
              w.text("policy", preservedName(baseName(f.path)) ? "preserve_existing" : "required");
            })
      .list("obsolete", o.obsolete,
            [](json::objectWriter& w, const updateFile& f) { w.text("path", f.Path).text("sha256", f.SHA256); })
      .str();
}

// Stores one object under its digest; an object already present is kept
// when its content is right.
error storeObject(const std::string& objects, const patchFile& f) {
  const std::string target = joinPath(objects, f.digest);
  auto existing = sha256FileContext(context::background(), target);
  if (existing.err) return existing.err;
  if (existing.value == f.digest) return {};
  if (!existing.value.empty()) return newError("an object with other content is in the way: " + target);

  if (error e = safePath(f.source)) return e;
  auto opened = platform::openRead(f.source);
  if (opened.err) return opened.err;
  platform::fileReader source(opened.value);
  error written = publishFile(target, source, f.digest);
  (void)opened.value.close();
  return written;
}

int parse(const std::vector<std::string>& args, publishOptions& o) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    bool bad = false;
    if (a == "--key") {
      if (!value(o.keyFile)) return usage("--key needs a file");
    } else if (takePassphraseOption(args, i, o.passphrase, bad)) {
      if (bad) return usage("--passphrase-file needs a file");
    } else if (a == "--release") {
      if (!value(o.release)) return usage("--release needs a text");
    } else if (a == "--obsolete") {
      std::string spec;
      if (!value(spec)) return usage("--obsolete needs PATH=SHA256");
      const auto eq = spec.rfind('=');
      if (eq == std::string::npos) return usage("--obsolete needs PATH=SHA256");
      o.obsolete.push_back({spec.substr(0, eq), spec.substr(eq + 1), 0, ""});
    } else if (a.starts_with("--")) {
      return usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(a);
    }
  }
  if (o.keyFile.empty()) return usage("--key is required");
  if (o.release.empty()) return usage("--release is required");
  if (positional.size() != 2) return usage("PATCH_DIR and OUT_DIR are required");
  o.patchDir = positional[0];
  o.outDir = positional[1];
  return exitOk;
}

int publish(const std::vector<std::string>& args) {
  publishOptions o;
  if (int rc = parse(args, o); rc != exitOk) return rc;

  auto seed = readPrivateKey(o.keyFile, o.passphrase);
  if (seed.err) return fail("cannot read the signing key", seed.err);
  auto publicKey = ed25519PublicFromSeed(seed.value);
  if (publicKey.err) return fail("cannot use the signing key", publicKey.err);

  std::vector<patchFile> files;
  std::string problem;
  if (error e = collectFiles(o.patchDir, files, problem)) {
    return problem.empty() ? fail("cannot read " + o.patchDir, e) : fail(problem);
  }
  {
    progressLine line(stderr);
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto digest = hashFile(files[i], line, i, files.size());
      if (digest.err) return fail("cannot hash " + files[i].source, digest.err);
      files[i].digest = digest.value;
    }
    line.finish();
  }

  // The same checks the launcher applies: an invalid catalog is never published.
  const std::string payload = catalogJSON(o, files);
  auto signedCatalog = signEnvelope(payload, seed.value);
  if (signedCatalog.err) return fail("cannot sign the catalog", signedCatalog.err);
  const std::string keyText = encodeHex(publicKey.value);
  for (bool compatibility : {false, true}) {
    auto checked = decodeForProfile(signedCatalog.value, compatibility, keyText);
    if (checked.err) return fail("the catalog is not valid", checked.err);
  }

  const std::string folder = joinPath(o.outDir, "downloads", "duskmoore-update");
  const std::string objects = joinPath(folder, "objects");
  if (error e = platform::makeDirAll(objects, 0755)) return fail("cannot create " + objects, e);
  // Objects first: a published catalog never names a missing object.
  for (const patchFile& f : files) {
    if (error e = storeObject(objects, f)) return fail("cannot store the object of " + f.path, e);
  }
  {
    stringReader catalog(signedCatalog.value);
    if (error e = publishFile(joinPath(folder, "client-manifest.json"), catalog, "")) {
      return fail("cannot write the catalog", e);
    }
  }

  std::int64_t total = 0;
  for (const patchFile& f : files) total += f.size;
  std::printf("published %s: %zu files, %s, %zu obsolete, key %s\n", o.release.c_str(), files.size(),
              byteText(total).c_str(), o.obsolete.size(), keyText.c_str());
  return exitOk;
}

}  // namespace

KESTROVA_COMMAND("publish",
                 "publish --key FILE [--passphrase-file FILE] --release TEXT [--obsolete PATH=SHA256 ...] "
                 "PATCH_DIR OUT_DIR",
                 publish);

}  // namespace kestrova::tool
