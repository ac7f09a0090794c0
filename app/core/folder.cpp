// What a client root is, and safe paths: no element of a path that the
// updater reads or changes may be a link, junction, mount point or other
// reparse point.
#include "core/folder.h"

#include "core/client_rules.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "text/unicode.h"

namespace kestrova {
namespace {

// The drive type codes of the Win32 GetDriveType call that localRoot accepts; network and optical
// drives have other codes and are refused.
constexpr unsigned driveRemovable = 2;
constexpr unsigned driveFixed = 3;
constexpr unsigned driveRamDisk = 6;

// Accepts a letter and a colon, such as "C:". The volume of a network share is longer and fails
// the size test.
bool isDriveVolume(const std::string& volume) {
  if (volume.size() != 2 || volume[1] != ':') return false;
  char c = volume[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Accepts the root itself or one of its system folders: with "System-ru" among them,
// "C:\Game\System-ru" is taken as "C:\Game". The result names the executable in the first system
// folder, whichever one was chosen. The reason for a refusal is dropped; validateRoot gives it.
std::string findClient(const std::string& chosen) {
  std::string path = chosen;
  std::string name = baseName(cleanPath(path));
  // A system folder picked by mistake stands for the root above it.
  for (const char* folder : systemFolders) {
    if (equalFold(name, folder)) {
      path = parentDir(cleanPath(path));
      break;
    }
  }
  result<std::string> root = platform::fullPath(path);
  if (root.err) return {};
  if (validateRoot(root.value)) return {};
  return joinPath(root.value, systemFolders[0], gameExecutable);
}

// Stops at the first problem. The drive and link checks on the root come first, so the entries
// below it are looked up only in a folder that passed them.
error validateRoot(const std::string& root) {
  if (error e = localRoot(root)) return e;
  if (error e = safePath(root)) return e;

  result<platform::entryInfo> marker = platform::lstatEntry(joinPath(root, installerMarkerName));
  if (!marker.err) {
    return localizedError(
        "обнаружена незавершённая установка прежнего патча; сначала повторно запустите прежний установщик для "
        "восстановления");
  }
  // Only a marker known to be absent lets the check go on. Another failure, such as denied access,
  // leaves open whether an installation was interrupted.
  if (!platform::isNotFound(marker.err)) return marker.err;

  for (const char* folder : systemFolders) {
    for (const char* name : baseFiles) {
      std::string path = joinPath(root, folder, name);
      // The root's own check did not cover the system folder or the file, either of which may be a
      // link. A missing file passes safePath, so regular has to follow.
      if (error e = safePath(path)) return e;
      if (!regular(path)) return localizedError("%w\nНе найден базовый файл %s", errNotClientRoot, path);
    }
  }

  for (const char* folder : contentFolders) {
    std::string path = joinPath(root, folder);
    result<platform::entryInfo> info = platform::statEntry(path);
    if (info.err || info.value.kind != platform::entryKind::directory) return errNotClientRoot;
    if (error e = safePath(path)) return e;
  }
  return {};
}

// Unlike validateRoot, this goes on past the first gap to list them all. An entry that cannot be
// examined counts as missing, and so does a base file that is a link.
std::vector<std::string> missingClientParts(const std::string& root) {
  std::vector<std::string> missing;
  for (const char* folder : systemFolders) {
    for (const char* name : baseFiles) {
      if (!regular(joinPath(root, folder, name))) missing.push_back(std::string(folder) + "/" + name);
    }
  }
  for (const char* folder : contentFolders) {
    result<platform::entryInfo> info = platform::statEntry(joinPath(root, folder));
    if (info.err || info.value.kind != platform::entryKind::directory) missing.emplace_back(folder);
  }
  return missing;
}

error localRoot(const std::string& path) {
#ifdef _WIN32
  std::string volume = volumeName(path);
  if (!isAbsolutePath(path) || !isDriveVolume(volume)) {
    return localizedError("выберите папку клиента на локальном диске");
  }
  std::string volumeRoot = volume + "\\";
#else
  // Natively an absolute path stands for a drive-letter path; its file
  // system decides the drive type.
  if (!isAbsolutePath(path)) return localizedError("выберите папку клиента на локальном диске");
  // The path itself takes the place of the drive root in the driveType query below.
  const std::string& volumeRoot = path;
  (void)isDriveVolume;
#endif
  if (error e = platform::checkName(path)) return e;
  result<unsigned> type = platform::driveType(volumeRoot);
  if (type.err) return type.err;
  if (type.value != driveRemovable && type.value != driveFixed && type.value != driveRamDisk) {
    return localizedError("папка клиента должна быть на локальном диске");
  }
  return {};
}

// For "C:\Game\Maps" this examines that folder, then "C:\Game", then "C:\".
error safePath(const std::string& path) {
  // Every existing element from the path itself up to the volume root is
  // examined; elements that do not exist yet are fine.
  std::string current = path;
  for (;;) {
    result<bool> reparse = unsafeEntry(current);
    if (reparse.err) {
      // A missing element does not end the walk, as a link may still sit higher up. Other errors
      // do, because the element could not be judged.
      if (!platform::isNotFound(reparse.err)) return reparse.err;
    } else if (reparse.value) {
      return localizedError("ссылки и reparse points не поддерживаются: %s", current);
    }
    std::string parent = parentDir(current);
    // At the volume root parentDir gives back its argument, which is what ends the loop.
    if (parent == current) return {};
    current = std::move(parent);
  }
}

result<bool> unsafeEntry(const std::string& path) { return platform::isReparsePoint(path); }

error linkErrorAt(const error& e, const std::string& path) {
  if (platform::isLinkRefused(e)) return localizedError("ссылки и reparse points не поддерживаются: %s", path);
  return e;
}

// safePath describes the path only at the moment it looks. Opening the parent first and then the
// name inside it lets the platform layer refuse a link that turns up afterwards.
result<platform::file> openEntry(const std::string& path, bool locked) {
  if (error e = safePath(path)) return {{}, e};
  auto in = platform::openFolder(parentDir(path));
  // Names the parent, since it was the folder that was refused, not the file. Errors other than
  // link refusals keep their identity, so isNotFound still works on them.
  if (in.err) return {{}, linkErrorAt(in.err, parentDir(path))};
  auto f = locked ? in.value.openFileLocked(baseName(path)) : in.value.openFile(baseName(path));
  if (f.err) return {{}, linkErrorAt(f.err, path)};
  return f;
}

// False for a missing or unreadable entry as well as for a link, so a false result does not prove
// that the path is free.
bool regular(const std::string& path) {
  result<platform::entryInfo> info = platform::lstatEntry(path);
  return !info.err && info.value.kind == platform::entryKind::regular && !info.value.reparsePoint;
}

}  // namespace kestrova
