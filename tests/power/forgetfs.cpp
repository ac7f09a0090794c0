// forgetfs: a file system that forgets what was not flushed, for power-loss
// tests. It passes every call to a folder beneath it, but
//   - keeps each file's data written since its last fsync/fdatasync in a
//     page cache of its own (4 KiB pages), not yet on the folder beneath;
//   - makes every creation, rename, link and removal at once on the folder
//     beneath, and logs it with what undoes it (a removed entry is moved
//     aside, not deleted) until the folders it touched have been flushed.
// When told to lose power it drops the unsynced data (or keeps a prefix of
// it in 4 KiB pages), undoes unsynced folder changes, and unmounts: the
// folder beneath then holds what survived, and a new mount shows it.
//
//   forgetfs [--stop-at N] [--fail-flush-at N] [--skip-flush TEXT] [--trace] BACKING MOUNTPOINT
//
// BACKING/tree is what the mount shows (it must exist); BACKING/aside holds
// the removed entries (made here). Calls that change the disk or make it
// durable (create, mkdir, symlink, link, unlink, rmdir, rename, write,
// truncate, fsync, fsyncdir) are counted; with --stop-at the N-th waits
// before it is made, "stopped N CALL PATH" is written, and after "release"
// it and every later call fail with EIO (the caller is killed meanwhile).
// --fail-flush-at makes the N-th fsync or fsyncdir fail with EIO, unmade,
// and nothing else (a disk that refuses one flush). --skip-flush makes fsync and fsyncdir of every path holding TEXT answer
// success without making anything durable: a flush removed, for the test
// that shows the sweep can fail. --trace lists the counted calls on
// standard error.
//
// Commands, one per line on standard input; answers on standard output:
//   release               a stopped call goes on (and fails)
//   count                 "count N": calls counted so far
//   power PATTERN SEED    lose power, "lost ..." and unmount; PATTERN is
//                         keep (an ordinary crash: nothing is lost), drop
//                         (every unsynced write dropped, every unsynced
//                         folder change undone), torn (each file keeps a
//                         seeded prefix of its unsynced pages, a seeded
//                         part of the folder changes survives) or reorder
//                         (unsynced data dropped, a seeded part of the
//                         folder changes survives, in no particular order)
// End of input is "power keep 0". "ready" is written once mounted.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr off_t pageSize = 4096;

int treeFd = -1;
int asideFd = -1;
std::string backingRoot;
std::string mountPoint;
long long stopAt = 0;
long long failFlushAt = 0;
long long flushes = 0;
std::string skipFlush;
bool trace = false;

std::mutex mu;
std::condition_variable releasedCv;
bool released = false;
bool crashed = false;  // the stop point was passed: every call fails
bool lost = false;     // power is gone: every call fails
long long calls = 0;
std::uint64_t asideCounter = 0;
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

std::string rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

std::string parentOf(const std::string& r) {
  auto slash = r.rfind('/');
  return slash == std::string::npos ? std::string(".") : r.substr(0, slash);
}

std::string nameOf(const std::string& r) {
  auto slash = r.rfind('/');
  return slash == std::string::npos ? r : r.substr(slash + 1);
}

// ---- data not yet flushed --------------------------------------------------

struct node {
  int fd = -1;                 // our own descriptor of the file beneath
  off_t durable = 0;           // its size beneath
  off_t size = 0;              // its size as the mount shows it
  off_t zeroFrom = LLONG_MAX;  // truncated to here since the last flush
  std::map<off_t, std::unique_ptr<char[]>> pages;  // by page index
  std::vector<off_t> order;    // page indexes, in the order first written
};

std::unordered_map<ino_t, node> nodes;

// The file's bytes at [off, off + len) as the disk holds them (no page of
// ours), zero past the durable end or an unsynced truncation.
void readBeneath(const node& n, off_t off, char* out, size_t len) {
  std::memset(out, 0, len);
  const off_t limit = std::min(n.durable, n.zeroFrom);
  if (off >= limit) return;
  size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(len), limit - off));
  size_t done = 0;
  while (done < want) {
    ssize_t r = ::pread(n.fd, out + done, want - done, off + static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
}

node* nodeOf(ino_t ino) {
  auto it = nodes.find(ino);
  return it == nodes.end() ? nullptr : &it->second;
}

node& nodeFor(ino_t ino, int fd) {
  auto it = nodes.find(ino);
  if (it != nodes.end()) return it->second;
  node& n = nodes[ino];
  n.fd = ::dup(fd);
  struct stat st {};
  ::fstat(fd, &st);
  n.durable = n.size = st.st_size;
  return n;
}

char* pageFor(node& n, off_t index) {
  auto it = n.pages.find(index);
  if (it != n.pages.end()) return it->second.get();
  auto page = std::make_unique<char[]>(pageSize);
  readBeneath(n, index * pageSize, page.get(), pageSize);
  char* p = page.get();
  n.pages.emplace(index, std::move(page));
  n.order.push_back(index);
  return p;
}

void truncateNode(node& n, off_t size) {
  if (size < n.size) {
    for (auto it = n.pages.begin(); it != n.pages.end();) {
      if (it->first * pageSize >= size) {
        it = n.pages.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(n.order, [&](off_t p) { return n.pages.count(p) == 0; });
    auto last = n.pages.find(size / pageSize);
    if (last != n.pages.end()) {
      const off_t from = size % pageSize;
      std::memset(last->second.get() + from, 0, static_cast<size_t>(pageSize - from));
    }
    n.zeroFrom = std::min(n.zeroFrom, size);
  }
  n.size = size;
}

// Writes `count` of the node's pages (in the order written) to the file
// beneath, with its unsynced truncation when `whole`; the file's durable
// size follows.
int writeBack(node& n, size_t count, bool whole) {
  if (whole) {
    const off_t cut = std::min(n.zeroFrom, n.durable);
    if (cut < n.durable && ::ftruncate(n.fd, cut) != 0) return -errno;
    if (::ftruncate(n.fd, n.size) != 0) return -errno;
  }
  off_t end = whole ? n.size : n.durable;
  if (!whole) {
    for (size_t i = 0; i < count && i < n.order.size(); ++i) {
      end = std::max(end, std::min(n.size, (n.order[i] + 1) * pageSize));
    }
    if (end > n.durable && ::ftruncate(n.fd, end) != 0) return -errno;
  }
  for (size_t i = 0; i < count && i < n.order.size(); ++i) {
    const off_t index = n.order[i];
    const off_t at = index * pageSize;
    if (at >= end) continue;
    const size_t len = static_cast<size_t>(std::min(pageSize, end - at));
    if (::pwrite(n.fd, n.pages.at(index).get(), len, at) != static_cast<ssize_t>(len)) return -EIO;
  }
  return 0;
}

int flushNode(ino_t ino) {
  node* n = nodeOf(ino);
  if (n == nullptr) return 0;
  int r = writeBack(*n, n->order.size(), true);
  ::close(n->fd);
  nodes.erase(ino);
  return r;
}

// ---- folder changes not yet flushed ----------------------------------------

enum class opKind { create, mkdir, unlink, rmdir, rename };

struct nsOp {
  std::uint64_t seq = 0;
  opKind kind = opKind::create;
  ino_t dir = 0, dir2 = 0;    // the folder; for a rename the destination's
  std::string name, name2;
  ino_t ino = 0;              // the entry
  std::string aside;          // removed entry, or the one a rename replaced
  std::set<ino_t> unsynced;   // folders still to be flushed
  std::string shown;          // for the report
};

nsOp makeOp(opKind kind, ino_t dir, std::string name, ino_t ino, std::string shown) {
  nsOp op;
  op.kind = kind;
  op.dir = dir;
  op.name = std::move(name);
  op.ino = ino;
  op.shown = std::move(shown);
  return op;
}

std::vector<nsOp> journal;
std::uint64_t nextSeq = 1;

std::vector<std::pair<ino_t, std::string>> namesOf(const nsOp& op) {
  std::vector<std::pair<ino_t, std::string>> out{{op.dir, op.name}};
  if (op.kind == opKind::rename) out.emplace_back(op.dir2, op.name2);
  return out;
}

std::vector<ino_t> foldersOf(const nsOp& op) {
  std::vector<ino_t> out{op.dir};
  if (op.kind == opKind::rename) out.push_back(op.dir2);
  return out;
}

// Whether two changes are of one entry: they share a name or the entry.
bool sameEntry(const nsOp& a, const nsOp& b) {
  if (a.ino == b.ino) return true;
  for (auto& x : namesOf(a)) {
    for (auto& y : namesOf(b)) {
      if (x == y) return true;
    }
  }
  return false;
}

// Whether undoing one of two changes and keeping the other could not both
// hold: they are of one entry, or one works inside a folder that the other
// made, moved or removed.
bool dependent(const nsOp& a, const nsOp& b) {
  if (sameEntry(a, b)) return true;
  for (ino_t d : foldersOf(b)) {
    if (d == a.ino) return true;
  }
  for (ino_t d : foldersOf(a)) {
    if (d == b.ino) return true;
  }
  return false;
}

void removeTree(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* d = ::fdopendir(fd);
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      for (auto& n : names) removeTree(::dirfd(d), n);
      ::closedir(d);
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// A change is durable: what it removed is gone for good. Earlier changes of
// the same entry become durable with it (a file created, then moved into a
// flushed folder, is there). The folder it works in does not: a folder whose
// own creation was never flushed may still vanish with all it holds.
void commit(std::size_t index) {
  std::vector<bool> take(journal.size(), false);
  take[index] = true;
  for (std::size_t j = index + 1; j-- > 0;) {
    if (!take[j]) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (!take[i] && sameEntry(journal[i], journal[j])) take[i] = true;
    }
  }
  std::vector<nsOp> rest;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (take[i]) {
      if (!journal[i].aside.empty()) removeTree(asideFd, journal[i].aside);
    } else {
      rest.push_back(std::move(journal[i]));
    }
  }
  journal.swap(rest);
}

void folderFlushed(ino_t dir) {
  for (auto& op : journal) op.unsynced.erase(dir);
  for (;;) {
    auto it = std::find_if(journal.begin(), journal.end(), [](const nsOp& op) { return op.unsynced.empty(); });
    if (it == journal.end()) return;
    commit(static_cast<std::size_t>(it - journal.begin()));
  }
}

void logOp(nsOp op) {
  op.seq = nextSeq++;
  // A rename is durable once its new name is: the folder it moved into is
  // flushed (a journaling file system commits the old name's removal with
  // it).
  op.unsynced.insert(op.kind == opKind::rename ? op.dir2 : op.dir);
  journal.push_back(std::move(op));
}

std::string asideName() { return std::to_string(++asideCounter); }

// The path below the tree of every folder, by inode ("." for the tree).
void mapFolders(int dirFd, const std::string& path, std::unordered_map<ino_t, std::string>& out) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return;
  out[st.st_ino] = path;
  int fd = ::dup(dirFd);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  ::rewinddir(d);
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat s {};
    if (::fstatat(::dirfd(d), n.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) subs.push_back(n);
  }
  for (auto& n : subs) {
    int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    mapFolders(sub, path == "." ? n : path + "/" + n, out);
    ::close(sub);
  }
  ::closedir(d);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

// Undoes one change on the tree as it stands right after that change.
void undo(const nsOp& op) {
  std::unordered_map<ino_t, std::string> where;
  mapFolders(treeFd, ".", where);
  auto at = [&](ino_t dir, const std::string& name) -> std::string {
    auto it = where.find(dir);
    return it == where.end() ? std::string() : join(it->second, name);
  };
  const std::string here = at(op.dir, op.name);
  switch (op.kind) {
    case opKind::create:
      if (!here.empty()) {
        if (node* n = nodeOf(op.ino)) {
          ::close(n->fd);
          nodes.erase(op.ino);
        }
        ::unlinkat(treeFd, here.c_str(), 0);
      }
      break;
    case opKind::mkdir:
      if (!here.empty()) removeTree(treeFd, here);
      break;
    case opKind::unlink:
    case opKind::rmdir:
      if (!here.empty()) ::renameat(asideFd, op.aside.c_str(), treeFd, here.c_str());
      break;
    case opKind::rename: {
      const std::string there = at(op.dir2, op.name2);
      if (!here.empty() && !there.empty()) {
        ::renameat2(treeFd, there.c_str(), treeFd, here.c_str(), RENAME_NOREPLACE);
        if (!op.aside.empty()) ::renameat(asideFd, op.aside.c_str(), treeFd, there.c_str());
      }
      break;
    }
  }
}

void emptyAside() {
  int fd = ::dup(asideFd);
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> names;
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (auto& n : names) removeTree(asideFd, n);
}

// ---- losing power ------------------------------------------------------------

std::string losePower(const std::string& pattern, unsigned seed) {
  std::mt19937 rng(seed);
  const bool keepAll = pattern == "keep";
  const bool torn = pattern == "torn";
  const bool partial = torn || pattern == "reorder";

  // Folder changes: all undone (drop), none (keep), or a seeded part of
  // them, closed under dependence (an undone change takes every later change
  // that depends on it along).
  std::vector<bool> undone(journal.size(), !keepAll);
  if (partial) {
    for (std::size_t j = 0; j < journal.size(); ++j) {
      bool forced = false;
      for (std::size_t i = 0; i < j && !forced; ++i) forced = undone[i] && dependent(journal[i], journal[j]);
      undone[j] = forced || (rng() % 2 == 0);
    }
  }
  std::size_t undoneCount = 0;
  std::ostringstream undoneNames;
  for (std::size_t i = journal.size(); i-- > 0;) {
    if (!undone[i]) continue;
    ++undoneCount;
    if (undoneCount <= 12) undoneNames << " " << journal[i].shown;
    undo(journal[i]);
  }

  // Data: everything written back (keep), nothing (drop, reorder), or a
  // seeded prefix of each file's pages, in the order they were written.
  std::size_t files = nodes.size();
  std::size_t keptPages = 0, lostPages = 0;
  for (auto& [ino, n] : nodes) {
    std::size_t count = keepAll ? n.order.size() : torn ? rng() % (n.order.size() + 1) : 0;
    if (keepAll) {
      writeBack(n, count, true);
    } else {
      writeBack(n, count, false);
    }
    keptPages += count;
    lostPages += n.order.size() - count;
    ::close(n.fd);
  }
  nodes.clear();
  std::size_t changes = journal.size();
  journal.clear();
  emptyAside();
  std::ostringstream out;
  out << "lost " << pattern << " " << seed << ": " << files << " files unsynced, " << keptPages << " pages kept, "
      << lostPages << " dropped; " << undoneCount << " of " << changes << " folder changes undone";
  if (undoneCount > 0) out << ":" << undoneNames.str() << (undoneCount > 12 ? " ..." : "");
  return out.str();
}

// ---- the calls -------------------------------------------------------------

struct handle {
  int fd = -1;
  ino_t ino = 0;
};

handle* handleOf(fuse_file_info* fi) { return reinterpret_cast<handle*>(fi->fh); }

// Counts a call that changes the disk or makes it durable, and stops at the
// chosen one. Returns an error when calls fail from here on.
int counted(std::unique_lock<std::mutex>& lock, const char* call, const char* path) {
  if (lost || crashed) return -EIO;
  ++calls;
  if (trace) std::fprintf(stderr, "%lld %s %s\n", calls, call, path);
  const bool flush = std::strcmp(call, "fsync") == 0 || std::strcmp(call, "fsyncdir") == 0;
  if (flush && ++flushes == failFlushAt) return -EIO;
  if (stopAt > 0 && calls == stopAt) {
    say("stopped " + std::to_string(calls) + " " + call + " " + path);
    releasedCv.wait(lock, [] { return released || lost; });
    crashed = true;
    return -EIO;
  }
  return 0;
}

#define GUARD() \
  std::unique_lock lock(mu); \
  if (lost || crashed) return -EIO
#define COUNT(call, path) \
  std::unique_lock lock(mu); \
  if (int stop = counted(lock, call, path)) return stop

ino_t inoAt(const std::string& r) {
  struct stat st {};
  return ::fstatat(treeFd, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

void showSize(struct stat* st) {
  if (node* n = nodeOf(st->st_ino)) {
    st->st_size = n->size;
    st->st_blocks = (n->size + 511) / 512;
  }
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  GUARD();
  int r = fi != nullptr ? ::fstat(handleOf(fi)->fd, st) : ::fstatat(treeFd, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return -errno;
  showSize(st);
  return 0;
}

int fsAccess(const char* path, int mask) {
  GUARD();
  return ::faccessat(treeFd, rel(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fsReadlink(const char* path, char* buf, size_t size) {
  GUARD();
  ssize_t n = ::readlinkat(treeFd, rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  GUARD();
  int fd = ::openat(treeFd, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  ::fstat(fd, &st);
  fi->fh = reinterpret_cast<uint64_t>(new handle{fd, st.st_ino});
  return 0;
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  GUARD();
  int fd = ::dup(handleOf(fi)->fd);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -EIO;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (filler(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int fsReleasedir(const char*, fuse_file_info* fi) {
  std::lock_guard lock(mu);
  handle* h = handleOf(fi);
  ::close(h->fd);
  delete h;
  return 0;
}

int fsFsyncdir(const char* path, int, fuse_file_info* fi) {
  COUNT("fsyncdir", path);
  if (!skipFlush.empty() && std::string(path).find(skipFlush) != std::string::npos) return 0;
  folderFlushed(handleOf(fi)->ino);
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  COUNT("mkdir", path);
  const std::string r = rel(path);
  if (::mkdirat(treeFd, r.c_str(), mode) != 0) return -errno;
  logOp(makeOp(opKind::mkdir, inoAt(parentOf(r)), nameOf(r), inoAt(r), "mkdir:" + r));
  return 0;
}

int fsSymlink(const char* target, const char* path) {
  COUNT("symlink", path);
  const std::string r = rel(path);
  if (::symlinkat(target, treeFd, r.c_str()) != 0) return -errno;
  logOp(makeOp(opKind::create, inoAt(parentOf(r)), nameOf(r), inoAt(r), "symlink:" + r));
  return 0;
}

int fsLink(const char* from, const char* to) {
  COUNT("link", to);
  const std::string r = rel(to);
  if (::linkat(treeFd, rel(from).c_str(), treeFd, r.c_str(), 0) != 0) return -errno;
  logOp(makeOp(opKind::create, inoAt(parentOf(r)), nameOf(r), inoAt(r), "link:" + r));
  return 0;
}

// Moves an entry aside instead of removing it; its name there.
int setAside(const std::string& r, std::string& aside) {
  aside = asideName();
  if (::renameat(treeFd, r.c_str(), asideFd, aside.c_str()) != 0) return -errno;
  return 0;
}

int fsUnlink(const char* path) {
  COUNT("unlink", path);
  const std::string r = rel(path);
  struct stat st {};
  if (::fstatat(treeFd, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  nsOp op = makeOp(opKind::unlink, inoAt(parentOf(r)), nameOf(r), st.st_ino, "unlink:" + r);
  if (int e = setAside(r, op.aside)) return e;
  logOp(std::move(op));
  return 0;
}

bool emptyFolder(const std::string& r) {
  int fd = ::openat(treeFd, r.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

int fsRmdir(const char* path) {
  COUNT("rmdir", path);
  const std::string r = rel(path);
  struct stat st {};
  if (::fstatat(treeFd, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!emptyFolder(r)) return -ENOTEMPTY;
  nsOp op = makeOp(opKind::rmdir, inoAt(parentOf(r)), nameOf(r), st.st_ino, "rmdir:" + r);
  if (int e = setAside(r, op.aside)) return e;
  logOp(std::move(op));
  return 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  COUNT("rename", from);
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return -EINVAL;
  const std::string a = rel(from), b = rel(to);
  struct stat src {}, dst {};
  if (::fstatat(treeFd, a.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  nsOp op = makeOp(opKind::rename, inoAt(parentOf(a)), nameOf(a), src.st_ino, "rename:" + a + "->" + b);
  op.dir2 = inoAt(parentOf(b));
  op.name2 = nameOf(b);
  if (::fstatat(treeFd, b.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (dst.st_ino == src.st_ino) return 0;
    if (S_ISDIR(dst.st_mode) && !S_ISDIR(src.st_mode)) return -EISDIR;
    if (!S_ISDIR(dst.st_mode) && S_ISDIR(src.st_mode)) return -ENOTDIR;
    if (S_ISDIR(dst.st_mode) && !emptyFolder(b)) return -ENOTEMPTY;
    if (int e = setAside(b, op.aside)) return e;
  }
  if (::renameat2(treeFd, a.c_str(), treeFd, b.c_str(), RENAME_NOREPLACE) != 0) {
    int code = errno;
    if (!op.aside.empty()) ::renameat(asideFd, op.aside.c_str(), treeFd, b.c_str());
    return -code;
  }
  logOp(std::move(op));
  return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  GUARD();
  int r = fi != nullptr ? ::fchmod(handleOf(fi)->fd, mode) : ::fchmodat(treeFd, rel(path).c_str(), mode, 0);
  return r == 0 ? 0 : -errno;
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  GUARD();
  int r = fi != nullptr ? ::fchown(handleOf(fi)->fd, uid, gid)
                        : ::fchownat(treeFd, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int fsUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  GUARD();
  int r = fi != nullptr ? ::futimens(handleOf(fi)->fd, tv)
                        : ::utimensat(treeFd, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int openBeneath(const std::string& r, int flags, mode_t mode) {
  int fd = ::openat(treeFd, r.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == ETXTBSY) && (flags & O_CREAT) == 0) {
    fd = ::openat(treeFd, r.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

int attach(int fd, fuse_file_info* fi) {
  struct stat st {};
  ::fstat(fd, &st);
  fi->fh = reinterpret_cast<uint64_t>(new handle{fd, st.st_ino});
  fi->direct_io = 1;
  return 0;
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi);

int fsOpen(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_TRUNC) != 0) {
    if (int e = fsTruncate(path, 0, nullptr)) return e;
  }
  GUARD();
  int fd = openBeneath(rel(path), 0, 0);
  if (fd < 0) return -errno;
  return attach(fd, fi);
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  COUNT("create", path);
  const std::string r = rel(path);
  struct stat st {};
  if (::fstatat(treeFd, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if ((fi->flags & O_EXCL) != 0) return -EEXIST;
    int fd = openBeneath(r, 0, 0);
    if (fd < 0) return -errno;
    if ((fi->flags & O_TRUNC) != 0) truncateNode(nodeFor(st.st_ino, fd), 0);
    return attach(fd, fi);
  }
  int fd = openBeneath(r, O_CREAT | O_EXCL, mode);
  if (fd < 0) return -errno;
  attach(fd, fi);
  logOp(makeOp(opKind::create, inoAt(parentOf(r)), nameOf(r), handleOf(fi)->ino, "create:" + r));
  return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  GUARD();
  handle* h = handleOf(fi);
  node* n = nodeOf(h->ino);
  if (n == nullptr) {
    ssize_t r = ::pread(h->fd, buf, size, off);
    return r < 0 ? -errno : static_cast<int>(r);
  }
  if (off >= n->size) return 0;
  size = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), n->size - off));
  size_t done = 0;
  while (done < size) {
    const off_t at = off + static_cast<off_t>(done);
    const off_t index = at / pageSize;
    const off_t within = at % pageSize;
    const size_t len = std::min(size - done, static_cast<size_t>(pageSize - within));
    auto page = n->pages.find(index);
    if (page != n->pages.end()) {
      std::memcpy(buf + done, page->second.get() + within, len);
    } else {
      readBeneath(*n, at, buf + done, len);
    }
    done += len;
  }
  return static_cast<int>(size);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  COUNT("write", path);
  handle* h = handleOf(fi);
  node& n = nodeFor(h->ino, h->fd);
  size_t done = 0;
  while (done < size) {
    const off_t at = off + static_cast<off_t>(done);
    const off_t within = at % pageSize;
    const size_t len = std::min(size - done, static_cast<size_t>(pageSize - within));
    std::memcpy(pageFor(n, at / pageSize) + within, buf + done, len);
    done += len;
  }
  n.size = std::max(n.size, off + static_cast<off_t>(size));
  return static_cast<int>(size);
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  COUNT("truncate", path);
  int fd;
  bool own = false;
  if (fi != nullptr) {
    fd = handleOf(fi)->fd;
  } else {
    fd = openBeneath(rel(path), 0, 0);
    if (fd < 0) return -errno;
    own = true;
  }
  struct stat st {};
  ::fstat(fd, &st);
  truncateNode(nodeFor(st.st_ino, fd), size);
  if (own) ::close(fd);
  return 0;
}

int fsFsync(const char* path, int, fuse_file_info* fi) {
  COUNT("fsync", path);
  if (!skipFlush.empty() && std::string(path).find(skipFlush) != std::string::npos) return 0;
  return flushNode(handleOf(fi)->ino);
}

int fsRelease(const char*, fuse_file_info* fi) {
  std::lock_guard lock(mu);
  handle* h = handleOf(fi);
  ::close(h->fd);
  delete h;
  return 0;
}

int fsStatfs(const char*, struct statvfs* st) {
  GUARD();
  return ::fstatvfs(treeFd, st) == 0 ? 0 : -errno;
}

void* fsInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  return nullptr;
}

fuse* session = nullptr;

void control() {
  std::string line;
  std::string pattern = "keep";
  unsigned seed = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "release") {
      std::lock_guard lock(mu);
      released = true;
      releasedCv.notify_all();
    } else if (command == "count") {
      std::lock_guard lock(mu);
      say("count " + std::to_string(calls));
    } else if (command == "power") {
      words >> pattern >> seed;
      break;
    } else if (!command.empty()) {
      say("unknown command " + command);
    }
  }
  std::string report;
  {
    std::lock_guard lock(mu);
    lost = true;
    releasedCv.notify_all();
    report = losePower(pattern, seed);
  }
  say(report);
  fuse_exit(session);
  ::umount2(mountPoint.c_str(), MNT_DETACH);
}

const fuse_operations operations = [] {
  fuse_operations o{};
  o.getattr = fsGetattr;
  o.readlink = fsReadlink;
  o.mkdir = fsMkdir;
  o.unlink = fsUnlink;
  o.rmdir = fsRmdir;
  o.symlink = fsSymlink;
  o.rename = fsRename;
  o.link = fsLink;
  o.chmod = fsChmod;
  o.chown = fsChown;
  o.truncate = fsTruncate;
  o.open = fsOpen;
  o.read = fsRead;
  o.write = fsWrite;
  o.statfs = fsStatfs;
  o.release = fsRelease;
  o.fsync = fsFsync;
  o.opendir = fsOpendir;
  o.readdir = fsReaddir;
  o.releasedir = fsReleasedir;
  o.fsyncdir = fsFsyncdir;
  o.init = fsInit;
  o.access = fsAccess;
  o.create = fsCreate;
  o.utimens = fsUtimens;
  return o;
}();

int usage() {
  std::cerr << "usage: forgetfs [--stop-at N] [--fail-flush-at N] [--skip-flush TEXT] [--trace] BACKING MOUNTPOINT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stop-at" && i + 1 < argc) {
      stopAt = std::atoll(argv[++i]);
    } else if (a == "--fail-flush-at" && i + 1 < argc) {
      failFlushAt = std::atoll(argv[++i]);
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--skip-flush" && i + 1 < argc) {
      skipFlush = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return usage();
  backingRoot = operands[0];
  mountPoint = operands[1];
  treeFd = ::open((backingRoot + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (treeFd < 0) {
    std::perror((backingRoot + "/tree").c_str());
    return 1;
  }
  ::mkdirat(::open(backingRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "aside", 0700);
  asideFd = ::open((backingRoot + "/aside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (asideFd < 0) {
    std::perror((backingRoot + "/aside").c_str());
    return 1;
  }
  emptyAside();

  char name[] = "forgetfs";
  char dashO[] = "-o";
  char opts[] = "fsname=forgetfs,subtype=forgetfs";
  char* fuseArgv[] = {name, dashO, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  session = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (session == nullptr) return 1;
  if (fuse_mount(session, mountPoint.c_str()) != 0) {
    fuse_destroy(session);
    return 1;
  }
  say("ready");
  std::thread controller(control);
  int rc = fuse_loop(session);
  controller.join();
  fuse_unmount(session);
  fuse_destroy(session);
  return rc < 0 ? 1 : 0;
}
