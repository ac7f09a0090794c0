// The platform interface: everything the portable units need from the
// operating system. Implemented by app/platform/posix/ natively and by
// app/platform/windows/ on Windows. Paths are UTF-8; on Windows they are
// converted to UTF-16 at the call.
//
// System errors keep their number (Windows error code or errno) and the
// system's text; "not found" is recognised with isNotFound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "language/error.h"
#include "language/reader.h"

namespace kestrova::platform {

// ---- error classification -------------------------------------------------

// File, path or network path missing, or a file where a folder was to be
// opened (2, 3, 53, 267 on Windows; ENOENT, ENOTDIR).
bool isNotFound(const error& err);
// Something already exists at the name (183/80 on Windows; EEXIST).
bool isAlreadyExists(const error& err);
// A held folder refused an entry because it is a link or reparse point, is
// not where its name says (681 on Windows; ELOOP), or because the file has
// another name besides (1142 on Windows; EMLINK).
bool isLinkRefused(const error& err);
// The last system error of the calling thread as an error value.
error lastError();
// The error a path gives that cannot be handed to the platform at all (it
// holds a NUL character); nothing for any other path.
error checkName(const std::string& path);

// ---- entries ---------------------------------------------------------------

enum class entryKind { regular, directory, link, other };

struct entryInfo {
  entryKind kind = entryKind::other;
  bool reparsePoint = false;  // FILE_ATTRIBUTE_REPARSE_POINT, or a symbolic link natively
  std::int64_t size = 0;
  // The names the file has (hard links). Known by handle (file::stat,
  // folder::statEntry); 1 where only a path was looked at.
  std::uint32_t links = 1;
  // The read-only attribute on Windows; natively a file without any write
  // permission bit, which stands for it. Known by handle, as links is.
  bool readOnly = false;
};

// Looks at an entry without following links (not found is an error).
result<entryInfo> lstatEntry(const std::string& path);
// Looks at an entry, following links (not found is an error).
result<entryInfo> statEntry(const std::string& path);
// Whether the entry itself is a reparse point (GetFileAttributesW and 0x400;
// natively a symbolic link). Failures, not found included, are errors. Under
// Wine the root of the drive mapped to the Unix root "/" is none (Wine marks
// it, Windows never marks a volume root); lstatEntry sees it the same way.
result<bool> isReparsePoint(const std::string& path);

// The drive type of a volume root such as "C:\" (GetDriveTypeW values:
// 0 unknown, 1 no root, 2 removable, 3 fixed, 4 network, 5 optical, 6 RAM).
// Natively the path is any absolute path and the type comes from its file
// system.
result<unsigned> driveType(const std::string& volumeRoot);

struct fileIdentity {
  std::uint32_t volumeSerial = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t indexLow = 0;
  friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};
// Identity of a folder, opened itself (FILE_FLAG_BACKUP_SEMANTICS).
result<fileIdentity> folderIdentity(const std::string& path);
// Identity of a file, following links.
result<fileIdentity> fileIdentityOf(const std::string& path);

// Free bytes available to the calling user on the volume of `path`.
result<std::uint64_t> freeSpace(const std::string& path);

// Whether the drive holding `path` reads slower when reads jump about (a
// spinning disk): IOCTL_STORAGE_QUERY_PROPERTY with
// StorageDeviceSeekPenaltyProperty on Windows, the block device's
// queue/rotational natively. An error when the system cannot tell.
result<bool> seekPenalty(const std::string& path);
// Whether file::inMemory can tell a file in the system's cache from one that
// must come from the drive.
bool tellsInMemory();

// The processors this process may run on (its affinity), at least 1.
unsigned processorCount();

// openExclusive (below) and close at once: the open's error, else the
// close's. Nothing is written.
error probeExclusive(const std::string& path);

// ---- named locks -------------------------------------------------------------

// A held cross-process lock; released when destroyed or when the process ends.
class lockHandle {
 public:
  virtual ~lockHandle() = default;
};
// Creates the named mutex `name` (unowned, never waited on). Fails with a
// system error that isAlreadyExists recognises (183) when it exists already,
// in this process or another. Natively the name maps to a lock file.
result<std::unique_ptr<lockHandle>> createNamedLock(const std::string& name);

// ---- files -------------------------------------------------------------------

class file {
 public:
  file();
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  ~file();

  bool isOpen() const;
  readResult read(char* buffer, std::size_t size);
  // Writes everything or fails.
  error write(const char* data, std::size_t size);
  // Flushes to stable storage (FlushFileBuffers / fsync).
  error sync();
  // Starts writing what was written so far to the disk without waiting
  // (natively sync_file_range; nothing on Windows), so that a later sync()
  // of a large file has little left to do. Only a hint: never fails.
  void startWriteback();
  // Writes the first `bytes` bytes to the disk and waits until they are
  // there (natively sync_file_range over that range; on Windows
  // FlushFileBuffers, the whole file). Makes a later sync() shorter; only
  // sync() makes the file durable.
  error writeOut(std::int64_t bytes);
  // A second handle on the same open file, which can be used and closed on
  // another thread (dup / DuplicateHandle).
  result<file> duplicate();
  result<entryInfo> stat();
  // Whether the whole content is in the system's cache, so reading it needs
  // no drive access; false when that cannot be told (see tellsInMemory).
  bool inMemory();
  error close();

  struct impl;
  explicit file(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> impl_;
};

// A reader over an open file.
class fileReader final : public reader {
 public:
  explicit fileReader(file& f) : f_(f) {}
  readResult read(char* buffer, std::size_t size) override { return f_.read(buffer, size); }

 private:
  file& f_;
};

// Opens read-only, sharing everything; a folder opens too (its status says
// so), reading it fails.
result<file> openRead(const std::string& path);
// Opens read-only with FILE_SHARE_READ only and FILE_FLAG_OPEN_REPARSE_POINT:
// while open, nobody can write, rename or delete the file.
result<file> openReadLocked(const std::string& path);
// Opens an existing file for reading and writing with no sharing at all;
// fails while anybody holds the file open (on Windows; POSIX cannot see
// other holders, except a running executable), for read-only files
// (natively: no write permission bit at all) and inaccessible files, and
// for missing files.
result<file> openExclusive(const std::string& path);
// Creates a new file for writing; fails if anything exists at the path.
result<file> createExclusive(const std::string& path, unsigned mode = 0600);
// Creates or truncates a file for writing.
result<file> createTruncate(const std::string& path, unsigned mode = 0600);
// Opens for appending, creating the file when missing.
result<file> openAppend(const std::string& path);
// Creates a new file named prefix + random digits in `folder`, exclusively.
struct tempFile {
  file f;
  std::string path;
};
result<tempFile> createTemp(const std::string& folder, const std::string& prefix, unsigned mode = 0600);

// ---- folders and names ---------------------------------------------------------

// Creates one folder; fails when it exists (isAlreadyExists) or the parent is missing.
error makeDir(const std::string& path, unsigned mode = 0700);
// Creates a folder and its missing parents; an existing folder is fine.
error makeDirAll(const std::string& path, unsigned mode = 0700);
// Creates one folder open to the current user only: 0700 natively, on
// Windows a protected DACL for the user, SYSTEM and Administrators.
error makePrivateDir(const std::string& path);
// Creates a new folder named prefix + random digits in `parent`, like a
// temporary folder; returns its path.
result<std::string> makeTempDir(const std::string& parent, const std::string& prefix);
// Removes a file (or a link itself, never its target).
error removeFile(const std::string& path);
// Removes an empty folder.
error removeDir(const std::string& path);
// Removes a folder (or file) and everything in it; links inside are removed,
// never followed. A missing path is not an error.
error removeAll(const std::string& path);
// Renames within a volume; fails if the destination exists.
error renameNoReplace(const std::string& from, const std::string& to);
// Renames within a volume, replacing an existing destination file.
error renameReplace(const std::string& from, const std::string& to);
// Makes a rename or creation inside `folder` durable (fsync of the folder
// natively; nothing to do on Windows).
error syncDir(const std::string& folder);
// Names in a folder (without "." and "..").
result<std::vector<std::string>> listDir(const std::string& path);

// ---- durable writes --------------------------------------------------------------

// Nothing is written in place. A new file is created exclusively (`mode`
// where the platform honours it), gets the whole of `source`, is flushed to
// stable storage and closed; the copy's (or flush's) error and the close's
// come joined. What was written stays after a failure: the caller disposes
// of it.
error createSynced(const std::string& path, reader& source, unsigned mode = 0600);
// The same for a file the caller has just created: copies, flushes, closes.
error fillSynced(file& f, reader& source);
// Copies and closes, without the flush: for a file that the caller flushes
// later, before anything relies on it.
error fillUnflushed(file& f, reader& source);
// Renames `from` over `to` and makes the rename durable by syncing the
// folder of `to`.
error renameSynced(const std::string& from, const std::string& to);
// Replaces `target` as a whole: the bytes go to a new file beside it named
// `tempPrefix` and random digits (createSynced), which is then renamed over
// `target` (renameSynced). After a failure the new file is gone and `target`
// is as it was, unless only the closing folder sync failed.
error replaceSynced(const std::string& target, reader& source, const std::string& tempPrefix, unsigned mode = 0600);
// Creates a folder and its missing parents (an existing folder is fine),
// each new one made durable in its parent (syncDir) before anything is put
// inside it: a power loss cannot take away a folder whose content was
// flushed. The first failure, a flush's included.
error makeDirAllSynced(const std::string& path, unsigned mode = 0700);

// ---- folders held open ------------------------------------------------------------

// A folder held open by handle. Opening refuses a link or reparse point (by
// the handle, and on Windows also by the final path the handle resolves to),
// and every operation names an entry directly inside the folder, relative
// to the handle: a folder swapped for a link after it was opened is never
// followed (openat/renameat2 natively; on Windows NtCreateFile and the
// rename relative to the opened folder, with the final path confirmed by
// handle). Entries themselves are never followed either: a link inside is
// refused, not opened.
class folder {
 public:
  folder();
  folder(folder&& other) noexcept;
  folder& operator=(folder&& other) noexcept;
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;
  ~folder();

  bool isOpen() const;
  // The path the folder was opened by (for messages and the fault hook).
  const std::string& path() const;
  // path() joined with a name.
  std::string at(const std::string& name) const;

  // The folder `name` directly inside.
  result<folder> openFolder(const std::string& name) const;
  // Creates the folder `name`, fresh (nothing may exist there, not even a
  // link) and private from the start: 0700 natively; on Windows a protected
  // DACL for the user, SYSTEM and Administrators.
  error makeFolder(const std::string& name) const;
  // Creates the file `name` for writing, exclusively, never through a link.
  result<file> createFile(const std::string& name, unsigned mode = 0600) const;
  // Opens the existing entry `name` for reading without following a link;
  // not found is an error that isNotFound recognises.
  result<file> openFile(const std::string& name) const;
  // The same sharing only reading (on Windows): while it is open, nobody can
  // write, rename or delete the file.
  result<file> openFileLocked(const std::string& name) const;
  // Removes the file `name` (never a link's target).
  error removeFile(const std::string& name) const;
  // Makes renames and creations inside durable (fsync natively).
  error sync() const;
  // Flushes the existing regular file `name` to stable storage (fsync;
  // FlushFileBuffers through a handle opened for writing), never through a
  // link. Nothing is written.
  error syncFile(const std::string& name) const;

  // Looks at the entry `name` itself, never following a link: a link or
  // reparse point is kind link with reparsePoint set (on Windows also an
  // entry whose handle resolves somewhere else than its name: a link Wine
  // does not show). links counts the file's names.
  result<entryInfo> statEntry(const std::string& name) const;
  // The names directly inside (without "." and ".."), read through the handle.
  result<std::vector<std::string>> list() const;
  // Opens the existing entry `name` for reading and appending, never through
  // a link, and only when it is a regular file with this one name (link
  // count 1) that may be written (natively: some write permission bit, as
  // the read-only attribute stands for). Writes go to its end.
  result<file> openAppend(const std::string& name) const;
  // Removes the empty folder `name` (a link of that name is refused).
  error removeFolder(const std::string& name) const;
  // Removes the entry `name` and, for a folder, everything in it, relative
  // to handles and never following a link: a link (or an entry that
  // resolves elsewhere) is removed itself, and a file with other names
  // loses only this one. Read-only entries go too. Missing is no error.
  error removeTree(const std::string& name) const;

  struct impl;
  explicit folder(std::unique_ptr<impl> p);
  const impl* get() const { return impl_.get(); }

 private:
  std::unique_ptr<impl> impl_;
};

// Opens the folder at `path`; the last element must be a real folder.
result<folder> openFolder(const std::string& path);
// Renames `fromName` in `from` to `toName` in `to`, relative to the two
// handles; fails if anything exists at the destination.
error renameAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName);
// The same, replacing an entry at the destination: a file, or a link itself
// (never its target).
error renameOverAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName);

// A new folder named prefix + random digits in `parent`, made as
// folder::makeFolder makes one (fresh, private); returns its name.
result<std::string> makeTempFolderAt(const folder& parent, const std::string& prefix);
// replaceSynced relative to a held folder: the bytes go to a new file in
// `in` named `tempPrefix` and random digits, flushed and closed, which is then
// renamed over `name` (a link there is replaced, never followed), and the
// folder is synced. After a failure the new file is gone.
error replaceSyncedAt(const folder& in, const std::string& name, reader& source, const std::string& tempPrefix,
                      unsigned mode = 0600);
// renameAt, made durable: the folder the entry moved into is flushed, then
// the one it left when that is another. The rename's error, else the first
// flush's: a move reported done is one that a power loss keeps.
error renameAtSynced(const folder& from, const std::string& fromName, const folder& to, const std::string& toName);

// ---- process and system ---------------------------------------------------------

std::string currentDirectory();
// The platform's full-path normalisation (GetFullPathNameW natively emulated).
result<std::string> fullPath(const std::string& path);
// Full path of the running executable.
result<std::string> executablePath();
// The program's arguments as UTF-8, its own name first; `argc` and `argv` as
// main received them. On Windows they come from the wide command line
// instead (argv may be null): the narrow argv is in the ANSI code page and
// loses every character outside it (Cyrillic folder names among them).
std::vector<std::string> programArguments(int argc, char** argv);
// GetSystemDefaultLangID / GetUserDefaultUILanguage (natively from the locale
// environment: LC_ALL, LC_MESSAGES, LANG; ru → 0x0419, otherwise 0x0409).
std::uint16_t systemDefaultLangID();
std::uint16_t userDefaultUILanguage();
// The LocalAppData value; empty when not set.
std::string localAppData();

struct processEntry {
  std::uint32_t pid = 0;
  std::string exe;  // image file name without folder
};
// A snapshot of running processes (Toolhelp natively emulated from /proc).
// When the walk fails part-way, the entries read so far come with the error.
result<std::vector<processEntry>> listProcesses();
// Full image path of a process (QueryFullProcessImageNameW; /proc/PID/exe).
result<std::string> processImagePath(std::uint32_t pid);

// ---- fault injection for crash tests ----------------------------------------------

// Every operation above that changes the disk calls the fault hook of the
// calling thread first with its name and path; a test installs a hook that
// records the steps or ends the process at a chosen one. A hook belongs to
// one operation: a faultScope installs it on the calling thread for as long
// as the scope lives (the update's operations do so with the hook of their
// settings, on each thread they start), and restores the one before it. The
// launcher never installs one.
using faultHook = std::function<void(const char* operation, const std::string& path)>;
class faultScope {
 public:
  // `hook` must outlive the scope; an empty one turns the fault points off.
  explicit faultScope(const faultHook& hook);
  ~faultScope();
  faultScope(const faultScope&) = delete;
  faultScope& operator=(const faultScope&) = delete;

 private:
  const faultHook* previous_;
};
void faultPoint(const char* operation, const std::string& path);

}  // namespace kestrova::platform
