// Real temporary folders for tests that touch the disk, natively and under
// Wine.
//
// Each tempDir is a fresh folder with a Cyrillic name below the system's
// temporary folder, removed with everything in it when the object goes out
// of scope. Removal never goes through a link: natively the platform's
// removeAll unlinks links; under Wine the folder is removed from the Unix
// side with `rm -rf`, because there DeleteFileW on a file link deletes the
// target and RemoveDirectoryW on a folder link empties the target.
//
// Relative paths given to the helpers use "/" between elements on every
// platform.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::test {

class tempDir {
 public:
  explicit tempDir(std::string_view name = "папка-тест");
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // The full path of `relative` below this folder.
  std::string at(std::string_view relative) const;
  // Writes a file, creating missing parent folders; fails the test on error.
  void write(std::string_view relative, std::string_view content) const;
  std::string read(std::string_view relative) const;
  void mkdir(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  // Makes `relative` a symbolic link to `target` (a full path). Returns
  // false when this platform cannot make links from a test.
  bool link(std::string_view relative, const std::string& target) const;
  // Makes `relative` another name (a hard link) of the file `target`.
  bool hardLink(std::string_view relative, const std::string& target) const;

 private:
  std::string path_;
};

// Whether the test runs under Wine.
bool underWine();
// Whether the Unix user behind the test is root (natively the process
// itself; under Wine the user the Wine process runs as). Root opens
// read-only files for writing.
bool unixRoot();
// Runs a shell command on the Unix side and waits for it; its exit status.
// Under Wine this starts /bin/sh through Wine's start of Unix programs.
int runUnix(const std::string& command);
// The Unix form of a path (the path itself natively).
std::string unixPath(const std::string& path);
// Quotes text for /bin/sh.
std::string shellQuote(std::string_view text);
// Makes `path` a symbolic link to `target` (full paths) from the Unix side.
bool makeLink(const std::string& path, const std::string& target);
// Removes the entry `path` itself from the Unix side (under Wine a link is
// removed without touching its target).
bool unixRemove(const std::string& path);
// Makes a file read-only as the platform sees it: the attribute on Windows,
// no write permission bit natively.
bool makeReadOnly(const std::string& path);

// Fills `root` with a minimal valid client: System-ru and System-eu with
// Core.dll and steam_api.dll, and the folders Maps, Animations, SysTextures
// and Sounds.
void makeClientRoot(const std::string& root);

}  // namespace kestrova::test
