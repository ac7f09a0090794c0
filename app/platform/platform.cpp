// The parts of the platform interface that are the same everywhere, built
// on the primitives each implementation provides.
#include "platform/platform.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>

#include "text/paths.h"

namespace kestrova::platform {
namespace {

// One engine serves the whole process. Its state changes with every draw, so the mutex keeps
// concurrent callers from corrupting it; the seeding needs no lock because a local static is
// initialised once.
std::uint64_t randomNumber() {
  static std::mutex m;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Each device draw gives 32 bits: one fills the upper half of the seed, the other the lower,
    // and the clock is mixed over both.
    return ((static_cast<std::uint64_t>(device()) << 32) ^ device()) ^ now;
  }()};
  std::lock_guard lock(m);
  return engine();
}

// A new name in `folder`: prefix and ten random digits.
std::string randomName(const std::string& folder, const std::string& prefix) {
  // The remainder is below 10^10 and is not padded, so ten digits is the maximum: a remainder of
  // 42 gives just the prefix and "42".
  return appendName(folder, prefix + std::to_string(randomNumber() % 10000000000ull));
}

// Bounds the retry loops below, which go round again only when a name is already taken.
constexpr int nameAttempts = 10000;

// Large enough that a loopback download is not bound by the number of
// calls, small enough to keep memory flat.
constexpr std::size_t copyChunk = 256 * 1024;

// Bytes that arrive together with an error are still written before that error is returned. A read
// of zero bytes without an error is the end of the source.
error copyInto(file& f, reader& source) {
  auto buffer = std::make_unique<char[]>(copyChunk);
  for (;;) {
    readResult r = source.read(buffer.get(), copyChunk);
    if (r.count > 0) {
      if (error e = f.write(buffer.get(), r.count)) return e;
    }
    if (r.err) return r.err;
    if (r.count == 0) return {};
  }
}

}  // namespace

result<fileIdentity> folderIdentity(const std::string& path) { return fileIdentityOf(path); }

error probeExclusive(const std::string& path) {
  result<file> r = openExclusive(path);
  if (r.err) return r.err;
  return r.value.close();
}

// The exclusive creation is itself the test for a free name, so no gap lies between checking and
// creating. Any failure other than a taken name ends the loop at once; when every attempt
// collides, the last such error is returned.
result<tempFile> createTemp(const std::string& folder, const std::string& prefix, unsigned mode) {
  error taken;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    std::string path = randomName(folder, prefix);
    result<file> r = createExclusive(path, mode);
    if (!r.err) return {{std::move(r.value), std::move(path)}, {}};
    if (!isAlreadyExists(r.err)) return {{}, r.err};
    taken = r.err;
  }
  return {{}, taken};
}

result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
  error taken;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    std::string path = randomName(parent, prefix);
    error e = makePrivateDir(path);
    if (!e) return {path, {}};
    if (!isAlreadyExists(e)) return {{}, e};
    taken = e;
  }
  return {{}, taken};
}

error fillSynced(file& f, reader& source) {
  error copied = copyInto(f, source);
  if (!copied) copied = f.sync();
  // The close runs even after a failed copy or flush. Braced elements are evaluated left to right,
  // so the earlier error is stored before the file closes.
  return join({std::move(copied), f.close()});
}

error fillUnflushed(file& f, reader& source) { return join({copyInto(f, source), f.close()}); }

error createSynced(const std::string& path, reader& source, unsigned mode) {
  result<file> created = createExclusive(path, mode);
  if (created.err) return created.err;
  return fillSynced(created.value, source);
}

error renameSynced(const std::string& from, const std::string& to) {
  if (error e = renameReplace(from, to)) return e;
  return syncDir(parentDir(to));
}

error replaceSynced(const std::string& target, reader& source, const std::string& tempPrefix, unsigned mode) {
  result<tempFile> temp = createTemp(parentDir(target), tempPrefix, mode);
  if (temp.err) return temp.err;
  // The data is flushed and the file closed before the rename, so the target's name never points
  // at content that has not reached the disk.
  error failed = fillSynced(temp.value.f, source);
  if (!failed) failed = renameReplace(temp.value.path, target);
  if (failed) {
    (void)removeFile(temp.value.path);
    return failed;
  }
  // By now the target already has the new content, so an error from here does not mean that the
  // old file is still there.
  return syncDir(parentDir(target));
}

result<std::string> makeTempFolderAt(const folder& parent, const std::string& prefix) {
  error taken;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    std::string name = prefix + std::to_string(randomNumber() % 10000000000ull);
    error e = parent.makeFolder(name);
    if (!e) return {name, {}};
    if (!isAlreadyExists(e)) return {{}, e};
    taken = e;
  }
  return {{}, taken};
}

error replaceSyncedAt(const folder& in, const std::string& name, reader& source, const std::string& tempPrefix,
                      unsigned mode) {
  std::string temp;
  // Declared outside the loop because the handle, or the last error, is needed after it, together
  // with the name in temp.
  result<file> created;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    temp = tempPrefix + std::to_string(randomNumber() % 10000000000ull);
    created = in.createFile(temp, mode);
    if (!created.err || !isAlreadyExists(created.err)) break;
  }
  if (created.err) return created.err;
  error failed = fillSynced(created.value, source);
  if (!failed) failed = renameOverAt(in, temp, in, name);
  if (failed) {
    (void)in.removeFile(temp);
    return failed;
  }
  return in.sync();
}

error makeDirAllSynced(const std::string& path, unsigned mode) {
  if (error e = checkName(path)) return e;
  auto existing = statEntry(path);
  // When something other than a folder is in the way, makeDir is called for the system's own
  // error.
  if (!existing.err) return existing.value.kind == entryKind::directory ? error{} : makeDir(path, mode);
  const std::string clean = cleanPath(path);
  const std::string parent = parentDir(clean);
  // Volume roots (C:\, \\host\share\, /) are never created.
  if (parent != clean && parent != "." && parentDir(parent) != parent) {
    // Parents come first: for /data/x/y with only /data present, the inner call creates /data/x
    // and syncs /data, then this one creates y and syncs /data/x.
    if (error e = makeDirAllSynced(parent, mode)) return e;
  }
  error made = makeDir(clean, mode);
  if (made) {
    // Made meanwhile by somebody else: theirs to flush, as it is to fill.
    auto raced = statEntry(clean);
    return isAlreadyExists(made) && !raced.err && raced.value.kind == entryKind::directory ? error{} : made;
  }
  return syncDir(parent);
}

error renameAtSynced(const folder& from, const std::string& fromName, const folder& to, const std::string& toName) {
  if (error e = renameAt(from, fromName, to, toName)) return e;
  // The destination is flushed first, so the new name is on disk before the loss of the old one is
  // flushed.
  if (error e = to.sync()) return e;
  // This compares handle objects, not folders: one folder opened twice is simply synced twice.
  if (from.get() != to.get()) return from.sync();
  return {};
}

}  // namespace kestrova::platform
