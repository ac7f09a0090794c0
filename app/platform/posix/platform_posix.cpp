// The platform interface on Linux. It keeps the contract of the Windows
// layer where POSIX can: an absolute path stands for a drive-letter path, a
// symbolic link is a reparse point, the drive type comes from the file
// system type, a named mutex is an exclusive flock on a lock file in a
// machine-wide folder, and processes are read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.h"
#include "language/languages.h"
#include "text/hex.h"
#include "text/paths.h"

namespace kestrova::platform {
namespace {

error errnoError(int code) {
  // strerror may share one buffer between threads; the GNU strerror_r does not.
  char text[256];
  return systemError(code, ::strerror_r(code, text, sizeof text));
}

error errnoError() { return errnoError(errno); }

// The failure in errno, carrying the path it concerns (its text unchanged).
error errnoError(std::string_view path) {
  const int code = errno;
  return withFilePath(errnoError(code), std::string(path));
}

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The next entry of `d`, or null at the end; `failure` is set when reading
// failed. errno is cleared right before readdir, so that a failure of some
// other call in the caller's loop is never taken for one of readdir.
dirent* nextEntry(DIR* d, error& failure) {
  errno = 0;
  dirent* ent = ::readdir(d);
  if (ent == nullptr && errno != 0) failure = errnoError();
  return ent;
}

// Every name in the open folder stream `d` but "." and "..", and the stream
// closed.
result<std::vector<std::string>> readNames(DIR* d) {
  std::vector<std::string> names;
  error e;
  while (dirent* ent = nextEntry(d, e)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return {std::move(names), e};
}

entryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return entryKind::regular;
  if (S_ISDIR(mode)) return entryKind::directory;
  if (S_ISLNK(mode)) return entryKind::link;
  return entryKind::other;
}

entryInfo infoOf(const struct stat& st) {
  entryInfo info;
  info.kind = kindOf(st.st_mode);
  info.reparsePoint = S_ISLNK(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.links = static_cast<std::uint32_t>(st.st_nlink);
  info.readOnly = S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return info;
}

fileIdentity identityOf(const struct stat& st) {
  fileIdentity id;
  auto dev = static_cast<std::uint64_t>(st.st_dev);
  id.volumeSerial = static_cast<std::uint32_t>(dev ^ (dev >> 32));
  auto ino = static_cast<std::uint64_t>(st.st_ino);
  id.indexHigh = static_cast<std::uint32_t>(ino >> 32);
  id.indexLow = static_cast<std::uint32_t>(ino & 0xFFFFFFFFu);
  return id;
}

// openat(2) of `path` below `dir` (AT_FDCWD: as open(2) does), again after
// an interruption.
int openAtNoIntr(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openNoIntr(const char* path, int flags, mode_t mode = 0) { return openAtNoIntr(AT_FDCWD, path, flags, mode); }

}  // namespace

// ---- error classification -------------------------------------------------

bool isNotFound(const error& err) { return hasSystemCode(err, ENOENT) || hasSystemCode(err, ENOTDIR); }

bool isAlreadyExists(const error& err) { return hasSystemCode(err, EEXIST); }

bool isLinkRefused(const error& err) { return hasSystemCode(err, ELOOP) || hasSystemCode(err, EMLINK); }

error lastError() { return errnoError(); }

error checkName(const std::string& path) { return hasNul(path) ? errnoError(EINVAL) : error{}; }

// ---- entries ---------------------------------------------------------------

result<entryInfo> lstatEntry(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, errnoError(path)};
  return {infoOf(st), {}};
}

result<entryInfo> statEntry(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, errnoError(path)};
  return {infoOf(st), {}};
}

result<bool> isReparsePoint(const std::string& path) {
  result<entryInfo> r = lstatEntry(path);
  if (r.err) return {false, r.err};
  return {r.value.reparsePoint, {}};
}

namespace {

// The file system type of a mount whose device number is `dev`, from
// /proc/self/mountinfo ("fuse.sshfs", "nfs4", ...); empty when not found.
std::string mountType(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor;
    fields >> id >> parent >> majorMinor;
    unsigned maj = 0, min = 0;
    const char* end = majorMinor.data() + majorMinor.size();
    auto [colon, bad] = std::from_chars(majorMinor.data(), end, maj);
    if (bad != std::errc() || colon == end || *colon != ':') continue;
    if (std::from_chars(colon + 1, end, min).ec != std::errc()) continue;
    if (makedev(maj, min) != dev) continue;
    std::size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    rest >> found;  // the last matching mount is the one on top
  }
  return found;
}

constexpr unsigned driveRemote = 4;
constexpr unsigned driveOptical = 5;
constexpr unsigned driveFixed = 3;

unsigned driveTypeOfMount(const std::string& type) {
  static const char* const network[] = {"nfs",       "nfs4",  "cifs",        "smb3",           "smbfs",
                                        "ncpfs",     "afs",   "coda",        "ceph",           "glusterfs",
                                        "fuse.sshfs", "sshfs", "fuse.glusterfs", "fuse.smbnetfs", "davfs",
                                        "fuse.davfs2", "9p.remote"};
  for (const char* n : network) {
    if (type == n) return driveRemote;
  }
  if (type == "iso9660" || type == "udf") return driveOptical;
  return driveFixed;
}

}  // namespace

result<unsigned> driveType(const std::string& volumeRoot) {
  if (error e = checkName(volumeRoot)) return {0, e};
  if (volumeRoot.empty() || volumeRoot[0] != '/') return {1, {}};
  // The volume of a path that does not exist yet is the one of its nearest
  // existing ancestor, as a drive letter names a volume whatever follows it.
  std::string path = cleanPath(volumeRoot);
  struct statfs fs {};
  while (::statfs(path.c_str(), &fs) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || path == "/") return {0, errnoError(volumeRoot)};
    path = parentDir(path);
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
      return {driveRemote, {}};
    case ISOFS_SUPER_MAGIC:
    case 0x15013346ul:  // UDF
      return {driveOptical, {}};
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC: {
      // FUSE says nothing about what is behind it; the mount table does.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return {0, errnoError(volumeRoot)};
      return {driveTypeOfMount(mountType(st.st_dev)), {}};
    }
    default:
      return {driveFixed, {}};
  }
}

result<fileIdentity> fileIdentityOf(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, errnoError(path)};
  return {identityOf(st), {}};
}

result<std::uint64_t> freeSpace(const std::string& path) {
  if (error e = checkName(path)) return {0, e};
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return {0, errnoError(path)};
  return {static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize), {}};
}

namespace {

// The first line of a small sysfs file; empty when it cannot be read.
std::string sysfsLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

result<bool> seekPenalty(const std::string& path) {
  if (error e = checkName(path)) return {false, e};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {false, errnoError(path)};
  // The block device of the file system: a partition's queue settings are
  // those of the disk that holds it, one level up in sysfs.
  const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
    const std::string value = sysfsLine(device + queue);
    if (value == "1") return {true, {}};
    if (value == "0") return {false, {}};
  }
  // No block device behind it (tmpfs, overlay, network): nothing seeks.
  return {false, errnoError(ENODEV)};
}

namespace {

// cachestat(2), Linux 6.5; the C library has no wrapper yet, and older
// kernel headers no number for it (451 since the numbers were unified).
#ifdef __NR_cachestat
constexpr long cachestatCall = __NR_cachestat;
#else
constexpr long cachestatCall = 451;
#endif
struct cacheRange {
  std::uint64_t offset;
  std::uint64_t length;  // 0: to the end of the file
};
struct cacheState {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recentlyEvicted;
};

long cachestat(int fd, cacheState& state) {
  cacheRange range{0, 0};
  return ::syscall(cachestatCall, fd, &range, &state, 0);
}

}  // namespace

bool tellsInMemory() {
  // A kernel without the call answers ENOSYS whatever the descriptor.
  static const bool known = [] {
    cacheState state{};
    return cachestat(-1, state) != 0 && errno == EBADF;
  }();
  return known;
}

unsigned processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

// ---- named locks -------------------------------------------------------------

namespace {

class flockHandle final : public lockHandle {
 public:
  explicit flockHandle(int fd) : fd_(fd) {}
  ~flockHandle() override { ::close(fd_); }  // closing drops the flock
  flockHandle(const flockHandle&) = delete;
  flockHandle& operator=(const flockHandle&) = delete;

 private:
  int fd_;
};

// Whether `dir` is a folder of this user's alone: no link, owned by us,
// nobody else may write into it.
bool privateFolder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// Makes `dir` (its parent exists) private to this user when missing; an
// existing one must be private already.
error makePrivateFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError();
  return privateFolder(dir) ? error() : errnoError(EACCES);
}

// The folder of lock files: one that only this user can create and fill, so
// that nobody else can take a name first or leave a file in its way (a
// folder shared by every user, like /tmp, lets another user lock the player
// out for good). The session's runtime folder when it is private, else
// ~/.cache/kestrova/locks, made owner-only.
result<std::string> lockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/' && privateFolder(runtime)) {
    const std::string dir = std::string(runtime) + "/kestrova-locks";
    if (error e = makePrivateFolder(dir)) return {{}, e};
    return {dir, {}};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {{}, errnoError(ENOENT)};
  std::string dir = std::string(home) + "/.cache";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {{}, errnoError()};
  for (const char* name : {"/kestrova", "/locks"}) {
    dir += name;
    if (error e = makePrivateFolder(dir)) return {{}, e};
  }
  return {dir, {}};
}

// A lock name as a file name: letters, digits, "-", "_" and "." stay; every
// other byte (the "\" after Global, for one) becomes %XX.
std::string lockFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, c, 2, true);
    }
  }
  return out + ".lock";
}

}  // namespace

result<std::unique_ptr<lockHandle>> createNamedLock(const std::string& name) {
  if (error e = checkName(name)) return {nullptr, e};
  result<std::string> dir = lockFolder();
  if (dir.err) return {nullptr, dir.err};
  std::string path = dir.value + "/" + lockFileName(name);
  int fd = openNoIntr(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, errnoError(name)};
  // flock locks belong to the open file description: a second open of the
  // same name conflicts even inside this process, as the mutex does.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return {nullptr, errnoError(EEXIST)};
    return {nullptr, errnoError(code)};
  }
  return {std::make_unique<flockHandle>(fd), {}};
}

// ---- files -------------------------------------------------------------------

struct file::impl {
  int fd = -1;
  explicit impl(int f) : fd(f) {}
  ~impl() {
    if (fd >= 0) ::close(fd);
  }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;
};

file::file() = default;
file::file(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
file::file(file&& other) noexcept = default;
file& file::operator=(file&& other) noexcept = default;
file::~file() = default;

bool file::isOpen() const { return impl_ != nullptr && impl_->fd >= 0; }

readResult file::read(char* buffer, std::size_t size) {
  if (!isOpen()) return {0, errnoError(EBADF)};
  for (;;) {
    ssize_t n = ::read(impl_->fd, buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR) return {0, errnoError()};
  }
}

error file::write(const char* data, std::size_t size) {
  if (!isOpen()) return errnoError(EBADF);
  while (size > 0) {
    ssize_t n = ::write(impl_->fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

error file::sync() {
  if (!isOpen()) return errnoError(EBADF);
  if (::fsync(impl_->fd) != 0) return errnoError();
  return {};
}

void file::startWriteback() {
  if (isOpen()) (void)::sync_file_range(impl_->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

error file::writeOut(std::int64_t bytes) {
  if (!isOpen()) return errnoError(EBADF);
  if (bytes <= 0) return {};
  constexpr unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int r;
  do {
    r = ::sync_file_range(impl_->fd, 0, bytes, flags);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return errnoError();
  return {};
}

result<file> file::duplicate() {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  int fd = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {{}, errnoError()};
  return {file(std::make_unique<impl>(fd)), {}};
}

result<entryInfo> file::stat() {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) return {{}, errnoError()};
  return {infoOf(st), {}};
}

bool file::inMemory() {
  if (!isOpen() || !tellsInMemory()) return false;
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) return false;
  cacheState state{};
  if (cachestat(impl_->fd, state) != 0) return false;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const auto pages = (static_cast<std::uint64_t>(st.st_size) + page - 1) / page;
  return state.cached >= pages;
}

error file::close() {
  if (!isOpen()) return {};
  int fd = impl_->fd;
  impl_->fd = -1;
  impl_.reset();
  // After close fails with EINTR the descriptor is gone on Linux: no retry.
  if (::close(fd) != 0 && errno != EINTR) return errnoError();
  return {};
}

namespace {

// The file of a fresh descriptor (of `path`: a failed open carries it).
// O_NONBLOCK only keeps the open itself
// from waiting on a FIFO or a device; reads and writes block as usual.
result<file> fileOf(int fd, int flags, std::string_view path) {
  if (fd < 0) return {{}, errnoError(path)};
  if ((flags & O_NONBLOCK) != 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
      int code = errno;
      ::close(fd);
      return {{}, errnoError(code)};
    }
  }
  return {file(std::make_unique<file::impl>(fd)), {}};
}

result<file> openWith(const std::string& path, int flags, mode_t mode = 0) {
  if (error e = checkName(path)) return {{}, e};
  return fileOf(openNoIntr(path.c_str(), flags | O_NOCTTY, mode), flags, path);
}

result<file> openReading(const std::string& path, int extra) {
  return openWith(path, O_RDONLY | O_NONBLOCK | extra);
}

}  // namespace

result<file> openRead(const std::string& path) { return openReading(path, 0); }

result<file> openReadLocked(const std::string& path) {
  // POSIX has no share modes: the final element is at least never followed.
  return openReading(path, O_NOFOLLOW);
}

result<file> openExclusive(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  // The read-only attribute has no POSIX twin that also binds root; a file
  // without any write permission bit stands for it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, errnoError(path)};
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return {{}, errnoError(EACCES)};
  // Opening a running executable for writing fails with ETXTBSY, which is
  // the one holder POSIX lets us see.
  return openWith(path, O_RDWR | O_NONBLOCK);
}

result<file> createExclusive(const std::string& path, unsigned mode) {
  faultPoint("create", path);
  return openWith(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
}

result<file> createTruncate(const std::string& path, unsigned mode) {
  faultPoint("create", path);
  return openWith(path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
}

result<file> openAppend(const std::string& path) {
  faultPoint("append", path);
  return openWith(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}

// ---- folders and names ---------------------------------------------------------

error makeDir(const std::string& path, unsigned mode) {
  if (error e = checkName(path)) return e;
  faultPoint("mkdir", path);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return errnoError(path);
  return {};
}

error makePrivateDir(const std::string& path) { return makeDir(path, 0700); }

error makeDirAll(const std::string& path, unsigned mode) {
  if (error e = checkName(path)) return e;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? error{} : errnoError(ENOTDIR);
  std::string clean = cleanPath(path);
  std::string parent = parentDir(clean);
  if (parent != clean && parent != ".") {
    if (error e = makeDirAll(parent, mode)) return e;
  }
  error e = makeDir(path, mode);
  if (e && isAlreadyExists(e) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return e;
}

error removeFile(const std::string& path) {
  if (error e = checkName(path)) return e;
  faultPoint("remove", path);
  if (::unlink(path.c_str()) != 0) return errnoError(path);
  return {};
}

error removeDir(const std::string& path) {
  if (error e = checkName(path)) return e;
  faultPoint("rmdir", path);
  if (::rmdir(path.c_str()) != 0) return errnoError(path);
  return {};
}

namespace {

// Empties the folder open at `dirFd`, never following a link: every entry
// is opened relative to its parent's descriptor with O_NOFOLLOW.
error removeContents(int dirFd, const std::string& shown) {
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    int code = errno;
    ::close(dirFd);
    return errnoError(code);
  }
  std::vector<std::string> names;
  error failure;
  while (dirent* ent = nextEntry(d, failure)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int fd = ::dirfd(d);
  for (const std::string& n : names) {
    if (failure) break;
    std::string child = shown + "/" + n;
    faultPoint("remove", child);
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      failure = errnoError(shown);
      break;
    }
    int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      failure = errnoError(shown);
      break;
    }
    if (error e = removeContents(sub, child)) {
      failure = e;
      break;
    }
    faultPoint("rmdir", child);
    if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failure = errnoError(shown);
  }
  ::closedir(d);
  return failure;
}

}  // namespace

error removeAll(const std::string& path) {
  if (error e = checkName(path)) return e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? error{} : errnoError(path);
  if (!S_ISDIR(st.st_mode)) return removeFile(path);
  int fd = openNoIntr(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return errnoError(path);
  if (error e = removeContents(fd, path)) return e;
  return removeDir(path);
}

error renameNoReplace(const std::string& from, const std::string& to) {
  if (error e = checkName(from)) return e;
  if (error e = checkName(to)) return e;
  faultPoint("rename", from);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errnoError(from);
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing
  // name atomically, but only for files.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errnoError(from);
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return errnoError(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(from);
    return {};
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errnoError(from);
  if (::unlink(from.c_str()) != 0) return errnoError(from);
  return {};
}

error renameReplace(const std::string& from, const std::string& to) {
  if (error e = checkName(from)) return e;
  if (error e = checkName(to)) return e;
  faultPoint("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(from);
  return {};
}

error syncDir(const std::string& folder) {
  if (error e = checkName(folder)) return e;
  int fd = openNoIntr(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errnoError(folder);
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is no loss of data.
  if (rc != 0 && code != EINVAL && code != ENOTSUP) return errnoError(code);
  return {};
}

result<std::vector<std::string>> listDir(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {{}, errnoError(path)};
  return readNames(d);
}

// ---- folders held open ------------------------------------------------------------

struct folder::impl {
  int fd = -1;
  std::string path;
  impl(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~impl() {
    if (fd >= 0) ::close(fd);
  }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;
};

folder::folder() = default;
folder::folder(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
folder::folder(folder&& other) noexcept = default;
folder& folder::operator=(folder&& other) noexcept = default;
folder::~folder() = default;

bool folder::isOpen() const { return impl_ != nullptr && impl_->fd >= 0; }

const std::string& folder::path() const {
  static const std::string none;
  return impl_ != nullptr ? impl_->path : none;
}

std::string folder::at(const std::string& name) const {
  // Callers name the path of a failure that errno holds (errnoError(at(name))),
  // and making the path can change errno: seen with four hashing threads, a
  // missing file read as "Resource temporarily unavailable" and failed the
  // scan of a fresh client. errno is kept as it was.
  const int failure = errno;
  const std::string& p = path();
  std::string out = p.empty() || p.back() == '/' ? p + name : p + "/" + name;
  errno = failure;
  return out;
}

namespace {

// A name inside a folder: one element, never "." or "..", no NUL.
error checkEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || hasNul(name)) {
    return errnoError(EINVAL);
  }
  return {};
}

int folderFd(const folder& f) { return f.get() != nullptr ? f.get()->fd : -1; }

// O_NOFOLLOW refuses a link at the last element (ELOOP); O_DIRECTORY
// anything that is no folder.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

result<folder> openFolder(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  int fd = openNoIntr(path.c_str(), folderFlags);
  if (fd < 0) return {{}, errnoError(path)};
  return {folder(std::make_unique<folder::impl>(fd, path)), {}};
}

result<folder> folder::openFolder(const std::string& name) const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  if (error e = checkEntryName(name)) return {{}, e};
  int fd;
  do {
    fd = ::openat(impl_->fd, name.c_str(), folderFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, errnoError(at(name))};
  return {folder(std::make_unique<folder::impl>(fd, at(name))), {}};
}

error folder::makeFolder(const std::string& name) const {
  if (!isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(name)) return e;
  faultPoint("mkdir", at(name));
  // mkdirat never follows a link at the name: anything there is EEXIST.
  if (::mkdirat(impl_->fd, name.c_str(), 0700) != 0) return errnoError(at(name));
  return {};
}

result<file> folder::createFile(const std::string& name, unsigned mode) const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  if (error e = checkEntryName(name)) return {{}, e};
  faultPoint("create", at(name));
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = openAtNoIntr(impl_->fd, name.c_str(), flags, static_cast<mode_t>(mode));
  return fileOf(fd, flags, at(name));
}

result<file> folder::openFile(const std::string& name) const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  if (error e = checkEntryName(name)) return {{}, e};
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openAtNoIntr(impl_->fd, name.c_str(), flags);
  return fileOf(fd, flags, at(name));
}

// POSIX has no share modes.
result<file> folder::openFileLocked(const std::string& name) const { return openFile(name); }

error folder::removeFile(const std::string& name) const {
  if (!isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(name)) return e;
  faultPoint("remove", at(name));
  if (::unlinkat(impl_->fd, name.c_str(), 0) != 0) return errnoError(at(name));
  return {};
}

error folder::sync() const {
  if (!isOpen()) return errnoError(EBADF);
  if (::fsync(impl_->fd) != 0 && errno != EINVAL && errno != ENOTSUP) return errnoError();
  return {};
}

error folder::syncFile(const std::string& name) const {
  if (!isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(name)) return e;
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openAtNoIntr(impl_->fd, name.c_str(), flags);
  if (fd < 0) return errnoError(at(name));
  // Only a regular file is flushed: a folder or a device at the name is a
  // failure like any other.
  struct stat st {};
  int code = ::fstat(fd, &st) != 0 ? errno : 0;
  if (code == 0 && !S_ISREG(st.st_mode)) code = EINVAL;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  ::close(fd);
  return code != 0 ? errnoError(code) : error{};
}

result<entryInfo> folder::statEntry(const std::string& name) const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  if (error e = checkEntryName(name)) return {{}, e};
  struct stat st {};
  if (::fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {{}, errnoError(at(name))};
  return {infoOf(st), {}};
}

namespace {

// The names in the folder open at `fd`, read through a descriptor of its
// own, so that the held one keeps its position and stays open.
result<std::vector<std::string>> namesIn(int fd) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return {{}, errnoError()};
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int code = errno;
    ::close(own);
    return {{}, errnoError(code)};
  }
  return readNames(d);
}

}  // namespace

result<std::vector<std::string>> folder::list() const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  return namesIn(impl_->fd);
}

result<file> folder::openAppend(const std::string& name) const {
  if (!isOpen()) return {{}, errnoError(EBADF)};
  if (error e = checkEntryName(name)) return {{}, e};
  faultPoint("append", at(name));
  constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openAtNoIntr(impl_->fd, name.c_str(), flags);
  result<file> f = fileOf(fd, flags, at(name));
  if (f.err) return f;
  // Checked by the open handle, so that what is checked is what is written.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, errnoError(at(name))};
  if (!S_ISREG(st.st_mode)) return {{}, errnoError(EINVAL)};
  if (st.st_nlink != 1) return {{}, errnoError(EMLINK)};
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return {{}, errnoError(EACCES)};
  return f;
}

error folder::removeFolder(const std::string& name) const {
  if (!isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(name)) return e;
  faultPoint("rmdir", at(name));
  // unlinkat with AT_REMOVEDIR refuses a link (ENOTDIR) instead of following it.
  if (::unlinkat(impl_->fd, name.c_str(), AT_REMOVEDIR) != 0) return errnoError(at(name));
  return {};
}

error folder::removeTree(const std::string& name) const {
  if (!isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(name)) return e;
  struct stat st {};
  if (::fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? error{} : errnoError(at(name));
  }
  if (!S_ISDIR(st.st_mode)) {
    faultPoint("remove", at(name));
    if (::unlinkat(impl_->fd, name.c_str(), 0) != 0 && errno != ENOENT) return errnoError(at(name));
    return {};
  }
  int sub;
  do {
    sub = ::openat(impl_->fd, name.c_str(), folderFlags);
  } while (sub < 0 && errno == EINTR);
  if (sub < 0) return errnoError(at(name));
  if (error e = removeContents(sub, at(name))) return e;
  faultPoint("rmdir", at(name));
  if (::unlinkat(impl_->fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errnoError(at(name));
  return {};
}

error renameAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName) {
  if (!from.isOpen() || !to.isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(fromName)) return e;
  if (error e = checkEntryName(toName)) return e;
  faultPoint("rename", from.at(fromName));
  const int a = folderFd(from);
  const int b = folderFd(to);
  if (::renameat2(a, fromName.c_str(), b, toName.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errnoError(from.at(fromName));
  // File systems without RENAME_NOREPLACE, as renameNoReplace does.
  struct stat st {};
  if (::fstatat(a, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError(from.at(fromName));
  if (S_ISDIR(st.st_mode)) {
    if (::fstatat(b, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errnoError(EEXIST);
    if (::renameat(a, fromName.c_str(), b, toName.c_str()) != 0) return errnoError(from.at(fromName));
    return {};
  }
  if (::linkat(a, fromName.c_str(), b, toName.c_str(), 0) != 0) return errnoError(from.at(fromName));
  if (::unlinkat(a, fromName.c_str(), 0) != 0) return errnoError(from.at(fromName));
  return {};
}

error renameOverAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName) {
  if (!from.isOpen() || !to.isOpen()) return errnoError(EBADF);
  if (error e = checkEntryName(fromName)) return e;
  if (error e = checkEntryName(toName)) return e;
  faultPoint("rename", from.at(fromName));
  // rename never follows a link at either name: one at the destination is
  // itself replaced.
  if (::renameat(folderFd(from), fromName.c_str(), folderFd(to), toName.c_str()) != 0) return errnoError();
  return {};
}

// ---- process and system ---------------------------------------------------------

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));  // up to getcwd's terminating NUL
      return buffer;
    }
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

result<std::string> fullPath(const std::string& path) {
  if (error e = checkName(path)) return {{}, e};
  if (path.empty()) return {{}, errnoError(ENOENT)};
  if (path[0] == '/') return {cleanPath(path), {}};
  std::string cwd = currentDirectory();
  if (cwd.empty()) return {{}, errnoError(path)};
  return {cleanPath(cwd + "/" + path), {}};
}

namespace {

result<std::string> readLink(const std::string& path) {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {{}, errnoError(path)};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return {buffer, {}};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// /proc/PID/exe of a program whose file was replaced or removed ends in
// " (deleted)".
std::string withoutDeleted(std::string path) {
  static const std::string suffix = " (deleted)";
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  return path;
}

}  // namespace

result<std::string> executablePath() {
  result<std::string> r = readLink("/proc/self/exe");
  if (r.err) return r;
  return {withoutDeleted(r.value), {}};
}

namespace {

std::uint16_t langFromEnvironment() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    return systemIdOf(languageOfLocale(v));
  }
  return systemIdOf("en");
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 0 ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
}

std::uint16_t systemDefaultLangID() { return langFromEnvironment(); }

std::uint16_t userDefaultUILanguage() { return langFromEnvironment(); }

std::string localAppData() {
  const char* v = std::getenv("LOCALAPPDATA");
  return v != nullptr ? v : "";
}

result<std::vector<processEntry>> listProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {{}, errnoError()};
  std::vector<processEntry> out;
  error e;
  while (dirent* ent = nextEntry(d, e)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    std::string base = "/proc/" + std::string(ent->d_name);
    // comm is cut at 15 bytes: the executable's own name comes from the exe
    // link, or from the command line when the link cannot be read.
    std::string name;
    if (result<std::string> exe = readLink(base + "/exe"); !exe.err) {
      name = baseName(withoutDeleted(exe.value));
    } else {
      std::ifstream cmdline(base + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      if (!argv0.empty()) name = baseName(argv0);
    }
    if (name.empty()) {
      std::ifstream comm(base + "/comm");
      std::getline(comm, name);
    }
    if (name.empty()) continue;  // the process ended meanwhile
    out.push_back({static_cast<std::uint32_t>(pid), std::move(name)});
  }
  ::closedir(d);
  return {std::move(out), e};
}

result<std::string> processImagePath(std::uint32_t pid) {
  result<std::string> r = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (r.err) return r;
  return {withoutDeleted(r.value), {}};
}

}  // namespace kestrova::platform
