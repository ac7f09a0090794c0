// The platform interface on Windows: wide calls only, long paths through
// the \\?\ form, every handle owned (platform/windows/handle.h).
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "text/paths.h"

namespace kestrova::platform {
namespace {

using win::localMemory;
using win::scopedHandle;

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Paths this long fail in the plain Win32 form (CreateDirectoryW already at
// MAX_PATH - 12); the \\?\ form lifts the limit but skips the normalisation,
// so it is applied to the fully normalised path.
constexpr std::size_t longPathThreshold = 248;

std::wstring fullPathW(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

std::wstring longPathW(const std::wstring& path) {
  if (path.size() < longPathThreshold) return path;
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0) return path;
  std::wstring full = fullPathW(path);
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The wide form of a path for a W call, or the conversion error.
struct widePath {
  std::wstring text;
  error err;
};
widePath toWide(const std::string& path) {
  if (hasNul(path)) return {{}, windowsError(ERROR_INVALID_NAME)};
  return {longPathW(wide(path)), {}};
}

bool runningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Whether `path` is the root of a drive that Wine maps to the Unix root "/"
// (Z: by default). Wine reports that root with the reparse attribute, since
// "/" is a mount point to it; on Windows a volume root is never a reparse
// point. Only the bare root qualifies: every folder below it is examined as
// usual, so real links there are still seen.
bool wineUnixRoot(const std::string& path) {
  if (path.size() != 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
  const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (!letter || !runningUnderWine()) return false;
  using unixName = char*(__cdecl*)(const wchar_t*);
  auto toUnix = reinterpret_cast<unixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return false;
  const std::wstring root{static_cast<wchar_t>(path[0]), L':', L'\\'};
  char* unixText = toUnix(root.c_str());
  if (unixText == nullptr) return false;
  const std::string_view name(unixText);
  const bool top = !name.empty() && name.find_first_not_of('/') == std::string_view::npos;
  HeapFree(GetProcessHeap(), 0, unixText);
  return top;
}

// The attributes of `path` as the link checks are to see them.
DWORD linkAttributes(const std::string& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && wineUnixRoot(path)) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return attributes;
}

entryInfo infoOfAttributes(DWORD attributes, std::uint64_t size) {
  entryInfo info;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = entryKind::directory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = entryKind::other;
  } else {
    info.kind = entryKind::regular;
  }
  info.reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.size = static_cast<std::int64_t>(size);
  return info;
}

// Opens for a query only: no access rights, sharing everything, folders
// too; links are followed unless `flags` says otherwise.
result<scopedHandle> openForQuery(const std::string& path, DWORD flags = 0) {
  widePath w = toWide(path);
  if (w.err) return {{}, w.err};
  HANDLE h = CreateFileW(w.text.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastWindowsError(path)};
  return {scopedHandle(h), {}};
}

result<BY_HANDLE_FILE_INFORMATION> informationOf(const std::string& path) {
  result<scopedHandle> h = openForQuery(path);
  if (h.err) return {{}, h.err};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.value.get(), &info)) return {{}, lastWindowsError(path)};
  return {info, {}};
}

// A security descriptor that gives full control to the current user, SYSTEM
// and Administrators only, inherited by everything created inside, with
// inheritance from the parent cut off (protected): what a folder created by
// the transaction carries from its first moment.
class privateSecurity {
 public:
  privateSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    scopedHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &sid)) return;
    const localMemory<LPWSTR> ownedSid(sid);
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(sid) + L")";
    PSECURITY_DESCRIPTOR made = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr)) {
      descriptor_.reset(made);
    }
  }
  privateSecurity(const privateSecurity&) = delete;
  privateSecurity& operator=(const privateSecurity&) = delete;

  // Null when it could not be made (the caller then fails rather than
  // create a folder open to others).
  PSECURITY_DESCRIPTOR get() const { return descriptor_.get(); }

 private:
  localMemory<PSECURITY_DESCRIPTOR> descriptor_;
};

}  // namespace

// ---- error classification -------------------------------------------------

bool isNotFound(const error& err) {
  // ERROR_DIRECTORY (a file where a folder was to be opened) is ENOTDIR's
  // twin, which counts as not found natively.
  return hasSystemCode(err, ERROR_FILE_NOT_FOUND) || hasSystemCode(err, ERROR_PATH_NOT_FOUND) ||
         hasSystemCode(err, ERROR_BAD_NETPATH) || hasSystemCode(err, ERROR_DIRECTORY);
}

bool isAlreadyExists(const error& err) {
  return hasSystemCode(err, ERROR_ALREADY_EXISTS) || hasSystemCode(err, ERROR_FILE_EXISTS);
}

bool isLinkRefused(const error& err) {
  // ERROR_STOPPED_ON_SYMLINK, which not every SDK header names.
  return hasSystemCode(err, 681) || hasSystemCode(err, ERROR_TOO_MANY_LINKS);
}

error lastError() { return lastWindowsError(); }

error checkName(const std::string& path) { return hasNul(path) ? windowsError(ERROR_INVALID_NAME) : error{}; }

// ---- entries ---------------------------------------------------------------

result<entryInfo> lstatEntry(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return {{}, w.err};
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(w.text.c_str(), GetFileExInfoStandard, &data)) return {{}, lastWindowsError(path)};
  std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {infoOfAttributes(linkAttributes(path, data.dwFileAttributes), size), {}};
}

result<entryInfo> statEntry(const std::string& path) {
  result<BY_HANDLE_FILE_INFORMATION> info = informationOf(path);
  if (info.err) return {{}, info.err};
  std::uint64_t size = (static_cast<std::uint64_t>(info.value.nFileSizeHigh) << 32) | info.value.nFileSizeLow;
  return {infoOfAttributes(info.value.dwFileAttributes, size), {}};
}

result<bool> isReparsePoint(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return {false, w.err};
  DWORD attributes = GetFileAttributesW(w.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {false, lastWindowsError(path)};
  return {(linkAttributes(path, attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0, {}};
}

result<unsigned> driveType(const std::string& volumeRoot) {
  if (hasNul(volumeRoot)) return {0, windowsError(ERROR_INVALID_NAME)};
  return {GetDriveTypeW(wide(volumeRoot).c_str()), {}};
}

result<fileIdentity> fileIdentityOf(const std::string& path) {
  result<BY_HANDLE_FILE_INFORMATION> info = informationOf(path);
  if (info.err) return {{}, info.err};
  return {{info.value.dwVolumeSerialNumber, info.value.nFileIndexHigh, info.value.nFileIndexLow}, {}};
}

result<std::uint64_t> freeSpace(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return {0, w.err};
  // A \\?\ folder path needs its trailing backslash here.
  if (w.text.rfind(L"\\\\?\\", 0) == 0 && w.text.back() != L'\\') w.text += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(w.text.c_str(), &available, nullptr, nullptr)) return {0, lastWindowsError(path)};
  return {available.QuadPart, {}};
}

result<bool> seekPenalty(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return {false, w.err};
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(w.text.c_str(), volume, MAX_PATH)) return {false, lastWindowsError(path)};
  // The volume as a device: C:\ becomes \\.\C:, a volume name loses
  // its trailing backslash; a network share has no drive to ask.
  std::wstring device = volume;
  if (device.rfind(L"\\\\?\\", 0) == 0) device.erase(0, 4);
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  if (device.size() == 2 && device[1] == L':') {
    device = L"\\\\.\\" + device;
  } else if (device.rfind(L"Volume{", 0) == 0) {
    device = L"\\\\?\\" + device;
  } else {
    return {false, windowsError(ERROR_NOT_SUPPORTED)};
  }
  // No access rights are needed for a property query.
  scopedHandle h(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return {false, lastWindowsError(path)};
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR answer{};
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &answer, sizeof answer, &got,
                       nullptr)) {
    return {false, lastWindowsError(path)};
  }
  if (got < sizeof answer) return {false, windowsError(ERROR_NOT_SUPPORTED)};
  return {answer.IncursSeekPenalty != FALSE, {}};
}

// Windows has no cheap question for "is this file in the cache".
bool tellsInMemory() { return false; }

unsigned processorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
    // A process in one group sees at most 64 processors in its mask; more
    // groups mean the whole machine is open to it.
    DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n == 64 && all > n ? all : n;
  }
  DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? all : 1;
}

// ---- named locks -------------------------------------------------------------

namespace {

class mutexHandle final : public lockHandle {
 public:
  explicit mutexHandle(scopedHandle h) : h_(std::move(h)) {}

 private:
  scopedHandle h_;
};

}  // namespace

result<std::unique_ptr<lockHandle>> createNamedLock(const std::string& name) {
  if (hasNul(name)) return {nullptr, windowsError(ERROR_INVALID_NAME)};
  HANDLE h = CreateMutexW(nullptr, FALSE, wide(name).c_str());
  if (h == nullptr) return {nullptr, lastWindowsError(name)};
  DWORD code = GetLastError();
  scopedHandle owned(h);
  if (code == ERROR_ALREADY_EXISTS) return {nullptr, windowsError(ERROR_ALREADY_EXISTS)};
  return {std::make_unique<mutexHandle>(std::move(owned)), {}};
}

// ---- files -------------------------------------------------------------------

struct file::impl {
  scopedHandle h;
  explicit impl(scopedHandle owned) : h(std::move(owned)) {}
};

file::file() = default;
file::file(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
file::file(file&& other) noexcept = default;
file& file::operator=(file&& other) noexcept = default;
file::~file() = default;

bool file::isOpen() const { return impl_ != nullptr && impl_->h.valid(); }

readResult file::read(char* buffer, std::size_t size) {
  if (!isOpen()) return {0, windowsError(ERROR_INVALID_HANDLE)};
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(impl_->h.get(), buffer, want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {0, {}};
    return {0, windowsError(code)};
  }
  return {got, {}};
}

error file::write(const char* data, std::size_t size) {
  if (!isOpen()) return windowsError(ERROR_INVALID_HANDLE);
  while (size > 0) {
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(impl_->h.get(), data, chunk, &done, nullptr)) return lastWindowsError();
    if (done == 0) return windowsError(ERROR_WRITE_FAULT);
    data += done;
    size -= done;
  }
  return {};
}

error file::sync() {
  if (!isOpen()) return windowsError(ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(impl_->h.get())) return lastWindowsError();
  return {};
}

void file::startWriteback() {
  // Windows' lazy writer starts on its own; FlushFileBuffers does the rest.
}

error file::writeOut(std::int64_t bytes) {
  if (!isOpen()) return windowsError(ERROR_INVALID_HANDLE);
  if (bytes <= 0) return {};
  // Windows flushes a file only as a whole.
  if (!FlushFileBuffers(impl_->h.get())) return lastWindowsError();
  return {};
}

result<file> file::duplicate() {
  if (!isOpen()) return {{}, windowsError(ERROR_INVALID_HANDLE)};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), impl_->h.get(), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return {{}, lastWindowsError()};
  }
  return {file(std::make_unique<impl>(scopedHandle(copy))), {}};
}

result<entryInfo> file::stat() {
  if (!isOpen()) return {{}, windowsError(ERROR_INVALID_HANDLE)};
  HANDLE h = impl_->h.get();
  // Pipes and consoles are no regular files whatever their attributes say.
  DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return {{}, lastWindowsError()};
    entryInfo other;
    other.kind = entryKind::other;
    return {other, {}};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return {{}, lastWindowsError()};
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  entryInfo out = infoOfAttributes(info.dwFileAttributes, size);
  out.links = info.nNumberOfLinks;
  out.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return {out, {}};
}

bool file::inMemory() { return false; }

error file::close() {
  if (!isOpen()) return {};
  HANDLE h = impl_->h.release();
  impl_.reset();
  if (!CloseHandle(h)) return lastWindowsError();
  return {};
}

namespace {

result<file> openWith(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  widePath w = toWide(path);
  if (w.err) return {{}, w.err};
  HANDLE h = CreateFileW(w.text.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastWindowsError(path)};
  return {file(std::make_unique<file::impl>(scopedHandle(h))), {}};
}

}  // namespace

// Folders open as well (backup semantics), so that callers can tell "a
// folder is in the way" from "cannot be read" by the status of the handle.
result<file> openRead(const std::string& path) {
  return openWith(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS);
}

result<file> openReadLocked(const std::string& path) {
  return openWith(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

result<file> openExclusive(const std::string& path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

result<file> createExclusive(const std::string& path, unsigned) {
  faultPoint("create", path);
  // With the reparse-point flag CREATE_NEW meets a link (a dangling one too)
  // as an existing name instead of creating the file at its target.
  return openWith(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

result<file> createTruncate(const std::string& path, unsigned) {
  faultPoint("create", path);
  return openWith(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL);
}

result<file> openAppend(const std::string& path) {
  faultPoint("append", path);
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL);
}

// ---- folders and names ---------------------------------------------------------

error makeDir(const std::string& path, unsigned) {
  widePath w = toWide(path);
  if (w.err) return w.err;
  faultPoint("mkdir", path);
  if (!CreateDirectoryW(w.text.c_str(), nullptr)) return lastWindowsError(path);
  return {};
}

error makeDirAll(const std::string& path, unsigned mode) {
  result<entryInfo> existing = statEntry(path);
  if (!existing.err) {
    return existing.value.kind == entryKind::directory ? error{} : windowsError(ERROR_ALREADY_EXISTS);
  }
  std::string clean = cleanPath(path);
  std::string parent = parentDir(clean);
  // Volume roots (C:\, \\host\share\, \\?\C:\) are never created.
  if (parent != clean && parent != "." && parentDir(parent) != parent) {
    if (error e = makeDirAll(parent, mode)) return e;
  }
  error e = makeDir(path, mode);
  if (e && isAlreadyExists(e)) {
    result<entryInfo> now = statEntry(path);
    if (!now.err && now.value.kind == entryKind::directory) return {};
  }
  return e;
}

error makePrivateDir(const std::string& path) {
  // The user, SYSTEM and Administrators only, from the first moment.
  privateSecurity security;
  if (security.get() == nullptr) return lastWindowsError(path);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  widePath w = toWide(path);
  if (w.err) return w.err;
  faultPoint("mkdir", path);
  if (!CreateDirectoryW(w.text.c_str(), &attributes)) return lastWindowsError(path);
  return {};
}

error removeFile(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return w.err;
  faultPoint("remove", path);
  // A link to a folder is itself removed as a folder (the target stays).
  DWORD attributes = GetFileAttributesW(w.text.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!RemoveDirectoryW(w.text.c_str())) return lastWindowsError(path);
    return {};
  }
  if (!DeleteFileW(w.text.c_str())) return lastWindowsError(path);
  return {};
}

error removeDir(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return w.err;
  faultPoint("rmdir", path);
  if (!RemoveDirectoryW(w.text.c_str())) return lastWindowsError(path);
  return {};
}

namespace {


struct listedEntry {
  std::string name;
  DWORD attributes;
};

result<std::vector<listedEntry>> listEntries(const std::string& path) {
  std::string pattern = appendName(path, "*");
  widePath w = toWide(pattern);
  if (w.err) return {{}, w.err};
  WIN32_FIND_DATAW data{};
  win::scopedFind h(FindFirstFileExW(w.text.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!h) return {{}, lastWindowsError(path)};
  std::vector<listedEntry> out;
  for (;;) {
    std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") out.push_back({narrow(n), data.dwFileAttributes});
    if (!FindNextFileW(h.get(), &data)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return {std::move(out), windowsError(code)};
    }
  }
  return {std::move(out), {}};
}

error removeTree(const std::string& path) {
  result<std::vector<listedEntry>> entries = listEntries(path);
  if (entries.err) return entries.err;
  for (const listedEntry& e : entries.value) {
    std::string child = appendName(path, e.name);
    bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (folder && !link) {
      if (error err = removeTree(child)) return err;
      continue;
    }
    if ((e.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(toWide(child).text.c_str(), e.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (error err = removeFile(child); err && !isNotFound(err)) return err;
  }
  return removeDir(path);
}

}  // namespace

error removeAll(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return w.err;
  DWORD attributes = GetFileAttributesW(w.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error e = lastWindowsError(path);
    return isNotFound(e) ? error{} : e;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return removeFile(path);
  }
  return removeTree(path);
}

namespace {

error moveFile(const std::string& from, const std::string& to, DWORD flags) {
  widePath a = toWide(from);
  if (a.err) return a.err;
  widePath b = toWide(to);
  if (b.err) return b.err;
  faultPoint("rename", from);
  // No MOVEFILE_COPY_ALLOWED: a rename never turns into a copy across volumes.
  if (!MoveFileExW(a.text.c_str(), b.text.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return lastWindowsError(from);
  return {};
}

}  // namespace

error renameNoReplace(const std::string& from, const std::string& to) { return moveFile(from, to, 0); }

error renameReplace(const std::string& from, const std::string& to) {
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

error syncDir(const std::string&) { return {}; }

result<std::vector<std::string>> listDir(const std::string& path) {
  result<std::vector<listedEntry>> entries = listEntries(path);
  std::vector<std::string> names;
  names.reserve(entries.value.size());
  for (listedEntry& e : entries.value) names.push_back(std::move(e.name));
  return {std::move(names), entries.err};
}

// ---- folders held open ------------------------------------------------------------

struct folder::impl {
  scopedHandle h;
  std::string path;
  // The path the handle resolves to (GetFinalPathNameByHandleW): what every
  // entry opened below it is confirmed against.
  std::wstring final;
  // A listing reads through the held handle, whose place in the listing
  // belongs to one reader at a time.
  std::mutex listing;
};

folder::folder() = default;
folder::folder(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
folder::folder(folder&& other) noexcept = default;
folder& folder::operator=(folder&& other) noexcept = default;
folder::~folder() = default;

bool folder::isOpen() const { return impl_ != nullptr && impl_->h.valid(); }

const std::string& folder::path() const {
  static const std::string none;
  return impl_ != nullptr ? impl_->path : none;
}

std::string folder::at(const std::string& name) const { return appendName(path(), name); }

namespace {

// Access a transaction needs on its folders: list, traverse, create files
// and folders inside, rename into them.
constexpr DWORD folderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                               FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The error an entry gets that turned out to be a link, a reparse point or
// not where its name says.
// ERROR_STOPPED_ON_SYMLINK, which not every SDK header names.
constexpr DWORD stoppedOnSymlink = 681;
error linkRefused() { return windowsError(stoppedOnSymlink); }

error entryNameError(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos || hasNul(name)) {
    return windowsError(ERROR_INVALID_NAME);
  }
  return {};
}

result<std::wstring> finalPathOf(HANDLE h) {
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {{}, lastWindowsError()};
    if (n < buffer.size()) {
      buffer.resize(n);
      return {buffer, {}};
    }
    buffer.resize(n + 1);
  }
}

bool sameFinal(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

std::wstring finalChild(const std::wstring& parent, const std::string& name) {
  std::wstring out = parent;
  if (out.empty() || out.back() != L'\\') out += L'\\';
  return out + wide(name);
}

// A handle is what its name says: no reparse point by the handle, and the
// final path it resolves to is its parent's joined with the name (under
// Wine a folder link shows only there).
error confirmEntry(HANDLE h, const std::wstring& expected) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return lastWindowsError();
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkRefused();
  result<std::wstring> final = finalPathOf(h);
  if (final.err) return final.err;
  if (!sameFinal(final.value, expected)) return linkRefused();
  return {};
}

// NtCreateFile of `name` relative to the folder's handle.
result<scopedHandle> openRelative(const folder& parent, const std::string& name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security = nullptr) {
  if (!parent.isOpen()) return {{}, windowsError(ERROR_INVALID_HANDLE)};
  if (error e = entryNameError(name)) return {{}, e};
  std::wstring w = wide(name);
  UNICODE_STRING text{static_cast<USHORT>(w.size() * sizeof(wchar_t)), static_cast<USHORT>(w.size() * sizeof(wchar_t)),
                      w.data()};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent.get()->h.get(), security);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                 nullptr, 0);
  if (status < 0) return {{}, withFilePath(windowsError(RtlNtStatusToDosError(status)), parent.at(name))};
  return {scopedHandle(h), {}};
}

// openRelative, then the handle confirmed to be the entry itself.
result<scopedHandle> openConfirmed(const folder& parent, const std::string& name, ACCESS_MASK access, ULONG share,
                             ULONG disposition, ULONG options) {
  result<scopedHandle> h = openRelative(parent, name, access, share, disposition, options);
  if (h.err) return h;
  if (error e = confirmEntry(h.value.get(), finalChild(parent.get()->final, name))) return {{}, e};
  return h;
}

result<folder> folderOf(scopedHandle h, std::string path) {
  result<std::wstring> final = finalPathOf(h.get());
  if (final.err) return {{}, final.err};
  auto p = std::make_unique<folder::impl>();
  p->h = std::move(h);
  p->path = std::move(path);
  p->final = std::move(final.value);
  return {folder(std::move(p)), {}};
}

error deleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return lastWindowsError();
  return {};
}

}  // namespace

result<folder> openFolder(const std::string& path) {
  widePath w = toWide(path);
  if (w.err) return {{}, w.err};
  // The attribute test sees a folder link that the handle does not (Wine).
  DWORD attributes = GetFileAttributesW(w.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {{}, lastWindowsError(path)};
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {{}, linkRefused()};
  HANDLE h = CreateFileW(w.text.c_str(), folderAccess, shareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, lastWindowsError(path)};
  scopedHandle owned(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return {{}, lastWindowsError(path)};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {{}, linkRefused()};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {{}, windowsError(ERROR_DIRECTORY)};
  return folderOf(std::move(owned), path);
}

result<folder> folder::openFolder(const std::string& name) const {
  result<scopedHandle> h = openConfirmed(*this, name, folderAccess, shareAll, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (h.err) return {{}, h.err};
  return folderOf(std::move(h.value), at(name));
}

error folder::makeFolder(const std::string& name) const {
  privateSecurity security;
  if (security.get() == nullptr) return lastWindowsError(at(name));
  faultPoint("mkdir", at(name));
  // FILE_CREATE: anything at the name, a link included, is "already exists".
  result<scopedHandle> h = openRelative(*this, name, FILE_LIST_DIRECTORY, shareAll, FILE_CREATE, FILE_DIRECTORY_FILE,
                                  security.get());
  if (h.err) return h.err;
  return confirmEntry(h.value.get(), finalChild(impl_->final, name));
}

result<file> folder::createFile(const std::string& name, unsigned) const {
  faultPoint("create", at(name));
  result<scopedHandle> h = openRelative(*this, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (h.err) return {{}, h.err};
  if (error e = confirmEntry(h.value.get(), finalChild(impl_->final, name))) {
    // Created somewhere else than asked (through a folder swapped for a
    // link): it is new and ours, so it goes again.
    (void)deleteByHandle(h.value.get());
    return {{}, e};
  }
  return {file(std::make_unique<file::impl>(std::move(h.value))), {}};
}

result<file> folder::openFile(const std::string& name) const {
  result<scopedHandle> h = openConfirmed(*this, name, GENERIC_READ, shareAll, FILE_OPEN, 0);
  if (h.err) return {{}, h.err};
  return {file(std::make_unique<file::impl>(std::move(h.value))), {}};
}

result<file> folder::openFileLocked(const std::string& name) const {
  result<scopedHandle> h = openConfirmed(*this, name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (h.err) return {{}, h.err};
  return {file(std::make_unique<file::impl>(std::move(h.value))), {}};
}

error folder::removeFile(const std::string& name) const {
  faultPoint("remove", at(name));
  result<scopedHandle> h = openConfirmed(*this, name, DELETE | FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE);
  if (h.err) return h.err;
  return deleteByHandle(h.value.get());
}

error folder::sync() const { return isOpen() ? error{} : windowsError(ERROR_INVALID_HANDLE); }

error folder::syncFile(const std::string& name) const {
  // FlushFileBuffers wants a handle that may write.
  result<scopedHandle> h = openConfirmed(*this, name, GENERIC_WRITE, shareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (h.err) return h.err;
  if (!FlushFileBuffers(h.value.get())) return lastWindowsError(at(name));
  return {};
}

namespace {

result<BY_HANDLE_FILE_INFORMATION> informationByHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return {{}, lastWindowsError()};
  return {info, {}};
}

// What an entry opened by openRelative is: a reparse point by its handle, a
// link Wine does not show (the handle resolves elsewhere than the name), or
// the entry itself with its attributes.
enum class opened { itself, reparsePoint, elsewhere };
result<opened> whatOpened(HANDLE h, const std::wstring& expected) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return {{}, lastWindowsError()};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {opened::reparsePoint, {}};
  result<std::wstring> final = finalPathOf(h);
  if (final.err) return {{}, final.err};
  return {sameFinal(final.value, expected) ? opened::itself : opened::elsewhere, {}};
}

// Drops the read-only attribute, which keeps a file from being deleted.
error clearReadOnly(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return lastWindowsError();
  return {};
}

}  // namespace

result<entryInfo> folder::statEntry(const std::string& name) const {
  result<scopedHandle> h = openRelative(*this, name, FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN, 0);
  if (h.err) return {{}, h.err};
  result<opened> what = whatOpened(h.value.get(), finalChild(impl_->final, name));
  if (what.err) return {{}, what.err};
  result<BY_HANDLE_FILE_INFORMATION> info = informationByHandle(h.value.get());
  if (info.err) return {{}, info.err};
  std::uint64_t size = (static_cast<std::uint64_t>(info.value.nFileSizeHigh) << 32) | info.value.nFileSizeLow;
  entryInfo out = infoOfAttributes(info.value.dwFileAttributes, size);
  out.links = info.value.nNumberOfLinks;
  out.readOnly = (info.value.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (what.value != opened::itself) {
    out.kind = entryKind::link;
    out.reparsePoint = true;
  }
  return {out, {}};
}

result<std::vector<std::string>> folder::list() const {
  if (!isOpen()) return {{}, windowsError(ERROR_INVALID_HANDLE)};
  std::lock_guard lock(impl_->listing);
  std::vector<std::string> names;
  std::vector<char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(impl_->h.get(), kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return {std::move(names), windowsError(code)};
    }
    kind = FileFullDirectoryInfo;
    std::size_t at = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
      std::wstring n(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names.push_back(narrow(n));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return {std::move(names), {}};
}

result<file> folder::openAppend(const std::string& name) const {
  faultPoint("append", at(name));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  result<scopedHandle> h = openConfirmed(*this, name, FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (h.err) return {{}, h.err};
  result<BY_HANDLE_FILE_INFORMATION> info = informationByHandle(h.value.get());
  if (info.err) return {{}, info.err};
  if ((info.value.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return {{}, windowsError(ERROR_INVALID_PARAMETER)};
  }
  if (info.value.nNumberOfLinks != 1) return {{}, windowsError(ERROR_TOO_MANY_LINKS)};
  // Wine lets root write a read-only file; Windows never does.
  if ((info.value.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return {{}, windowsError(ERROR_ACCESS_DENIED)};
  return {file(std::make_unique<file::impl>(std::move(h.value))), {}};
}

error folder::removeFolder(const std::string& name) const {
  faultPoint("rmdir", at(name));
  result<scopedHandle> h = openConfirmed(*this, name, DELETE | FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                                         FILE_DIRECTORY_FILE);
  if (h.err) return h.err;
  return deleteByHandle(h.value.get());
}

error folder::removeTree(const std::string& name) const {
  result<scopedHandle> h = openRelative(*this, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, shareAll,
                                        FILE_OPEN, 0);
  if (h.err) return isNotFound(h.err) ? error{} : h.err;
  result<opened> what = whatOpened(h.value.get(), finalChild(impl_->final, name));
  if (what.err) return what.err;
  // A link that the handle does not show is opened at its target (Wine):
  // deleting through it would delete the target. It stays, and is named.
  if (what.value == opened::elsewhere) return linkRefused();
  result<BY_HANDLE_FILE_INFORMATION> info = informationByHandle(h.value.get());
  if (info.err) return info.err;
  const DWORD attributes = info.value.dwFileAttributes;
  if (what.value == opened::itself && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result<folder> inside = openFolder(name);
    if (inside.err) return inside.err;
    result<std::vector<std::string>> names = inside.value.list();
    if (names.err) return names.err;
    for (const std::string& n : names.value) {
      if (error e = inside.value.removeTree(n)) return e;
    }
    faultPoint("rmdir", at(name));
  } else {
    // A reparse point opened as itself goes as itself, its target untouched.
    faultPoint("remove", at(name));
  }
  if (error e = clearReadOnly(h.value.get(), attributes)) return e;
  return deleteByHandle(h.value.get());
}

namespace {

error renameHandle(HANDLE h, const folder& to, const std::string& toName, bool replace = false) {
  std::wstring w = wide(toName);
  std::string buffer(sizeof(FILE_RENAME_INFO) + w.size() * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = to.get()->h.get();
  info->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::copy(w.begin(), w.end(), info->FileName);
  // Through NtSetInformationFile: kernel32's FileRenameInfo wants a full
  // path, the native call takes the name relative to the folder's handle.
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  if (status < 0) return windowsError(RtlNtStatusToDosError(status));
  return {};
}

}  // namespace

namespace {

error renameBetween(const folder& from, const std::string& fromName, const folder& to, const std::string& toName,
                    bool replace) {
  if (!from.isOpen() || !to.isOpen()) return windowsError(ERROR_INVALID_HANDLE);
  if (error e = entryNameError(toName)) return e;
  faultPoint("rename", from.at(fromName));
  result<scopedHandle> h = openConfirmed(from, fromName, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, FILE_OPEN, 0);
  if (h.err) return h.err;
  if (error e = renameHandle(h.value.get(), to, toName, replace)) return e;
  // Confirmed again by the moved handle: an entry that did not land where
  // asked (a folder swapped for a link under a layer that resolves handles
  // by name) is moved back.
  result<std::wstring> landed = finalPathOf(h.value.get());
  if (!landed.err && sameFinal(landed.value, finalChild(to.get()->final, toName))) return {};
  (void)renameHandle(h.value.get(), from, fromName);
  return landed.err ? landed.err : linkRefused();
}

}  // namespace

error renameAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName) {
  return renameBetween(from, fromName, to, toName, false);
}

error renameOverAt(const folder& from, const std::string& fromName, const folder& to, const std::string& toName) {
  return renameBetween(from, fromName, to, toName, true);
}

// ---- process and system ---------------------------------------------------------

std::string currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, buffer.data());
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return narrow(buffer);
}

result<std::string> fullPath(const std::string& path) {
  if (hasNul(path)) return {{}, windowsError(ERROR_INVALID_NAME)};
  std::wstring in = wide(path);
  DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {{}, lastWindowsError(path)};
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(in.c_str(), n, out.data(), nullptr);
  if (n == 0) return {{}, lastWindowsError(path)};
  if (n >= out.size()) return {{}, windowsError(ERROR_INSUFFICIENT_BUFFER)};
  out.resize(n);
  return {narrow(out), {}};
}

result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {{}, lastWindowsError()};
    if (n < buffer.size()) {
      buffer.resize(n);
      return {narrow(buffer), {}};
    }
    if (buffer.size() >= 32768) return {{}, windowsError(ERROR_INSUFFICIENT_BUFFER)};
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  const localMemory<LPWSTR*> wideArgs(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wideArgs) return out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wideArgs.get()[i]));
  return out;
}

std::uint16_t systemDefaultLangID() { return GetSystemDefaultLangID(); }

std::uint16_t userDefaultUILanguage() { return GetUserDefaultUILanguage(); }

std::string localAppData() {
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer.data(), n);
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return narrow(buffer);
}

result<std::vector<processEntry>> listProcesses() {
  scopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return {{}, lastWindowsError()};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return {{}, lastWindowsError()};
  std::vector<processEntry> out;
  for (;;) {
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    out.push_back({entry.th32ProcessID, narrow(entry.szExeFile)});
    if (!Process32NextW(snapshot.get(), &entry)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return {std::move(out), windowsError(code)};
    }
  }
  return {std::move(out), {}};
}

result<std::string> processImagePath(std::uint32_t pid) {
  scopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {{}, lastWindowsError()};
  std::wstring buffer(32768, L'\0');
  DWORD size = 32768;
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return {{}, lastWindowsError()};
  buffer.resize(size);
  return {narrow(buffer), {}};
}

}  // namespace kestrova::platform
