#include "update/partial.h"

#include "core/catalog.h"
#include "core/client_rules.h"
#include "core/folder.h"
#include "language/messages.h"
#include "text/paths.h"
#include "update/held.h"

namespace kestrova {

std::string partialFolder(const std::string& root) { return joinPath(root, stateFolderName, partialFolderName); }

std::string partialPath(const std::string& folder, const std::string& digest) { return joinPath(folder, digest); }

error makePartialFolder(const std::string& root) {
  auto store = partialStore::ofClient(root);
  if (store.err) return store.err;
  return store.value.make();
}

error removePartials(const std::string& root) {
  auto store = partialStore::ofClient(root);
  if (store.err) return store.err;
  return store.value.remove();
}

namespace {

// The folder `name` in `parent` when it is a real folder; closed when
// nothing, or anything else, is there (make() clears the way).
result<platform::folder> heldOrNothing(const platform::folder& parent, const char* name) {
  auto info = parent.statEntry(name);
  if (info.err) {
    if (platform::isNotFound(info.err)) return {};
    return {{}, info.err};
  }
  if (info.value.kind != platform::entryKind::directory || info.value.reparsePoint) return {};
  auto opened = parent.openFolder(name);
  if (opened.err) return {{}, linkErrorAt(opened.err, parent.at(name))};
  return opened;
}

// The folder `name` in `parent`, made private when missing; whatever else
// is at the name (a file, a link) is removed by its name first.
}  // namespace

error makeHeldFolder(const platform::folder& parent, const char* name, platform::folder& into) {
  if (into.isOpen()) return {};
  error made = parent.makeFolder(name);
  if (made && !platform::isAlreadyExists(made)) return localizedError("не удалось создать папку %s: %w", parent.at(name), made);
  if (made) {
    // Somebody else's entry at our name (a link, a file) is not ours to
    // remove: it is refused and named.
    auto info = parent.statEntry(name);
    if (!info.err && (info.value.kind == platform::entryKind::link || info.value.reparsePoint)) {
      return localizedError("ссылки и reparse points не поддерживаются: %s", parent.at(name));
    }
    if (info.err || info.value.kind != platform::entryKind::directory) {
      return localizedError("не удалось создать папку %s: %w", parent.at(name), made);
    }
  }
  auto opened = parent.openFolder(name);
  if (opened.err) return linkErrorAt(opened.err, parent.at(name));
  into = std::move(opened.value);
  return made ? error{} : parent.sync();
}

result<platform::folder> makeStateFolder(const std::string& root) {
  if (error e = safePath(root)) return {{}, e};
  auto top = platform::openFolder(root);
  if (top.err) return {{}, top.err};
  platform::folder state;
  if (error e = makeHeldFolder(top.value, stateFolderName, state)) return {{}, e};
  return {std::move(state), {}};
}

namespace {

// Whether an entry can be the kept prefix of an object of `size` bytes.
bool usable(const platform::entryInfo& info, std::int64_t size) {
  return info.kind == platform::entryKind::regular && !info.reparsePoint && info.links == 1 && !info.readOnly &&
         info.size <= size;
}

}  // namespace

result<partialStore> partialStore::ofClient(const std::string& root) {
  if (error e = safePath(root)) return {{}, e};
  partialStore s;
  auto top = platform::openFolder(root);
  if (top.err) return {{}, top.err};
  s.top_ = std::move(top.value);
  s.inState_ = true;
  auto state = heldOrNothing(s.top_, stateFolderName);
  if (state.err) return {{}, state.err};
  s.state_ = std::move(state.value);
  if (s.state_.isOpen()) {
    auto store = heldOrNothing(s.state_, partialFolderName);
    if (store.err) return {{}, store.err};
    s.store_ = std::move(store.value);
  }
  return {std::move(s), {}};
}

result<partialStore> partialStore::inFolder(const std::string& cacheFolder) {
  if (error e = safePath(cacheFolder)) return {{}, e};
  partialStore s;
  auto top = platform::openFolder(cacheFolder);
  if (top.err) return {{}, top.err};
  s.top_ = std::move(top.value);
  auto store = heldOrNothing(s.top_, partialFolderName);
  if (store.err) return {{}, store.err};
  s.store_ = std::move(store.value);
  return {std::move(s), {}};
}

const platform::folder& partialStore::holder() const { return inState_ ? state_ : top_; }

error partialStore::make() {
  if (store_.isOpen()) return {};
  if (inState_ && !state_.isOpen()) {
    if (error e = makeHeldFolder(top_, stateFolderName, state_)) return e;
    madeState_ = true;
  }
  return makeHeldFolder(holder(), partialFolderName, store_);
}

std::string partialStore::path(std::string_view digest) const {
  return joinPath(holder().at(partialFolderName), digest);
}

error partialStore::discard(const std::string& digest) {
  if (!isOpen()) return {};
  if (error e = store_.removeTree(digest)) {
    if (platform::isLinkRefused(e)) return linkErrorAt(e, path(digest));
    return localizedError("не удалось удалить файл %s: %w", path(digest), e);
  }
  return {};
}

result<std::int64_t> partialStore::prune(const std::map<std::string, std::int64_t>& needed) {
  if (!isOpen()) return {0, {}};
  auto names = store_.list();
  if (names.err) return {0, names.err};
  std::int64_t kept = 0;
  for (const std::string& name : names.value) {
    auto info = store_.statEntry(name);
    if (info.err && platform::isNotFound(info.err)) continue;
    auto it = needed.find(name);
    if (!info.err && it != needed.end() && usable(info.value, it->second)) {
      kept += info.value.size;
      continue;
    }
    if (error e = discard(name)) return {kept, e};
  }
  return {kept, {}};
}

result<platform::file> partialStore::openKept(const std::string& digest, std::int64_t size) {
  if (!isOpen()) return {};
  auto f = store_.openFile(digest);
  if (f.err) {
    if (platform::isNotFound(f.err)) return {};
    if (error e = discard(digest)) return {{}, e};
    return {};
  }
  // The handle decides, not a look at the name before it was opened.
  auto info = f.value.stat();
  if (!info.err && usable(info.value, size)) return f;
  (void)f.value.close();
  if (error e = discard(digest)) return {{}, e};
  return {};
}

result<platform::file> partialStore::create(const std::string& digest) {
  if (error e = make()) return {{}, e};
  if (error e = discard(digest)) return {{}, e};
  // The mode the object keeps when it becomes a game file; the store's
  // folder is the owner's alone.
  auto f = store_.createFile(digest, contentFileMode);
  if (f.err) return {{}, localizedError("не удалось записать файл %s: %w", path(digest), linkErrorAt(f.err, path(digest)))};
  return f;
}

result<platform::file> partialStore::append(const std::string& digest) {
  if (error e = make()) return {{}, e};
  auto f = store_.openAppend(digest);
  if (f.err) return {{}, localizedError("не удалось записать файл %s: %w", path(digest), linkErrorAt(f.err, path(digest)))};
  return f;
}

error partialStore::moveOut(const std::string& digest, const platform::folder& to, const std::string& toName,
                            bool replace) {
  error e = replace ? platform::renameOverAt(store_, digest, to, toName) : platform::renameAt(store_, digest, to, toName);
  if (e) {
    return localizedError("не удалось переименовать %s в %s: %w", path(digest), to.at(toName), linkErrorAt(e, path(digest)));
  }
  return {};
}

error partialStore::keep(const platform::folder& from, const std::string& name, std::string_view digest) {
  if (!validHash(digest)) return localizedError("неверный SHA-256: %s", name);
  // Only a regular file with this one name is ours to move.
  auto info = from.statEntry(name);
  if (info.err) return linkErrorAt(info.err, from.at(name));
  if (info.value.kind != platform::entryKind::regular || info.value.reparsePoint || info.value.links != 1) {
    return localizedError("ссылки и reparse points не поддерживаются: %s", from.at(name));
  }
  if (error e = make()) return e;
  // Whatever is stored under this digest is at most as good as a complete,
  // verified object: ours replaces it.
  const std::string entry(digest);
  if (error e = discard(entry)) return e;
  // Durable in both folders: the store holds it, and the folder it left
  // does not name it any more.
  return linkErrorAt(platform::renameAtSynced(from, name, store_, entry), from.at(name));
}

void partialStore::removeIfEmpty() {
  if (!isOpen()) return;
  auto names = store_.list();
  if (names.err || !names.value.empty()) return;
  store_ = {};
  if (holder().removeFolder(partialFolderName)) return;
  if (!madeState_) return;
  auto rest = state_.list();
  if (rest.err || !rest.value.empty()) return;
  state_ = {};
  (void)top_.removeFolder(stateFolderName);
}

error partialStore::sync() const { return store_.sync(); }

error partialStore::remove() {
  if (!isOpen()) return {};
  store_ = {};
  if (error e = holder().removeTree(partialFolderName)) {
    if (platform::isLinkRefused(e)) return linkErrorAt(e, holder().at(partialFolderName));
    return localizedError("не удалось удалить файл %s: %w", holder().at(partialFolderName), e);
  }
  // Not flushed: a store that a power loss brings back is pruned by the next
  // run, and a failed flush here must not fail a finished run.
  return {};
}

}  // namespace kestrova
