// Lexical path rules. On Windows a path may start with a volume: a drive
// ("C:"), a UNC share ("\\host\share") or a device path ("\\.\X", "\\?\X");
// "\" and "/" both separate elements and names compare without regard to
// letter case. Natively only "/" separates and names compare exactly.
#include "text/paths.h"

#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace kestrova {
namespace {

#ifdef _WIN32
constexpr bool windowsRules = true;
#else
constexpr bool windowsRules = false;
#endif

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume at the start of `path` (0 when there is none).
std::size_t volumeLength(std::string_view path) {
  if (!windowsRules) return 0;
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  // \\host\share, \\.\device, \\?\device: two separators, then a first
  // element; for UNC also the share name.
  if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && !isPathSeparator(path[2])) {
    std::size_t n = 2;
    while (n < path.size() && !isPathSeparator(path[n])) ++n;
    std::string_view first = path.substr(2, n - 2);
    if (first == "." || first == "?") {
      // \\?\UNC\host\share keeps host and share in the volume as well.
      std::size_t m = n + 1;
      while (m < path.size() && !isPathSeparator(path[m])) ++m;
      std::string_view device = n < path.size() ? path.substr(n + 1, m - n - 1) : std::string_view{};
      if (device.size() == 3 && (device[0] == 'U' || device[0] == 'u') && (device[1] == 'N' || device[1] == 'n') &&
          (device[2] == 'C' || device[2] == 'c')) {
        n = m;
        for (int part = 0; part < 2 && n < path.size(); ++part) {
          ++n;
          while (n < path.size() && !isPathSeparator(path[n])) ++n;
        }
        return n;
      }
      return m > path.size() ? path.size() : m;
    }
    if (n >= path.size()) return n;  // "\\host" alone
    ++n;
    while (n < path.size() && !isPathSeparator(path[n])) ++n;
    return n;
  }
  return 0;
}

}  // namespace

bool isPathSeparator(char c) { return c == '/' || (windowsRules && c == '\\'); }

namespace {

// Cleans `rest`, the part of a path after its volume.
std::string cleanAfterVolume(std::string volume, std::string_view rest) {
  if constexpr (windowsRules) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  // "\\host\share" alone stays as it is: the share itself.
  if (rest.empty() && volume.size() > 2) return volume;
  bool rooted = !rest.empty() && isPathSeparator(rest[0]);

  std::vector<std::string_view> parts;
  std::size_t leadingUp = 0;  // ".." elements kept at the front of a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isPathSeparator(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.size() > leadingUp) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingUp;
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }

  std::string out = volume;
  if (rooted) out += pathSeparator;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += pathSeparator;
    out += parts[k];
  }
  if (out.size() == volume.size()) out += '.';  // "" and "C:" name the current folder
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::size_t volLen = volumeLength(path);
  return cleanAfterVolume(std::string(path.substr(0, volLen)), path.substr(volLen));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  // "C:" + "x" stays "C:x": a bare drive is not made absolute by a join.
  bool bareDrive = windowsRules && a.size() == 2 && volumeLength(a) == 2;
  if (!isPathSeparator(joined.back()) && !bareDrive) joined += pathSeparator;
  joined += b;
  return cleanPath(joined);
}

std::string appendName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !isPathSeparator(out.back())) out += pathSeparator;
  out += name;
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string parentDir(std::string_view path) {
  std::size_t volLen = volumeLength(path);
  std::size_t i = path.size();
  while (i > volLen && !isPathSeparator(path[i - 1])) --i;
  std::string volume(path.substr(0, volLen));
  std::string_view rest = path.substr(volLen, i - volLen);
  if (rest.empty() && volLen > 2) return cleanAfterVolume(volume, {});
  std::string dir = cleanAfterVolume({}, rest);
  if (volLen == 0) return dir;
  // The parent of "C:x" is "C:.", the current folder of drive C.
  return cleanAfterVolume(volume, dir == "." ? std::string_view{} : std::string_view(dir));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isPathSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(volumeLength(path));
  std::size_t i = path.size();
  while (i > 0 && !isPathSeparator(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, pathSeparator);
  return std::string(path);
}

std::string volumeName(std::string_view path) { return std::string(path.substr(0, volumeLength(path))); }

bool isAbsolutePath(std::string_view path) {
  if constexpr (windowsRules) {
    std::size_t volLen = volumeLength(path);
    if (volLen == 0) return false;
    if (volLen > 2) return true;  // UNC and device paths
    return path.size() > 2 && isPathSeparator(path[2]);
  }
  return !path.empty() && path[0] == '/';
}

bool samePath(std::string_view a, std::string_view b) {
  std::string ca = cleanPath(a);
  std::string cb = cleanPath(b);
  if constexpr (windowsRules) return equalFold(ca, cb);
  return ca == cb;
}

namespace {

// The device names; `base` is the name before its first dot, with the
// spaces Windows drops before a device name's extension already removed.
bool deviceName(std::string_view base) {
  const std::string upper = toUpperUnicode(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper == "CONIN$" || upper == "CONOUT$") return true;
  std::string_view u = upper;
  if (!(u.starts_with("COM") || u.starts_with("LPT"))) return false;
  std::string_view rest = u.substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
}

bool asciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// On a volume with short names a name of such a shape may open a different
// long-named file, a player's own settings for one. Windows makes
// "WINDOW~1.INI" (and "WI1A2B~1.INI" once there are many): a "~" and a
// digit. Wine makes "WIND~ABC.INI": up to four characters, "~" padding to
// the fifth, three letters or digits, an extension of up to three.
bool shortNameForm(std::string_view name) {
  for (std::size_t i = name.find('~'); i != std::string_view::npos; i = name.find('~', i + 1)) {
    if (i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
  }
  const std::size_t dot = name.rfind('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.size() != 8 || extension.size() > 3 || base[4] != '~') return false;
  return asciiAlnum(base[5]) && asciiAlnum(base[6]) && asciiAlnum(base[7]);
}

}  // namespace

bool ownFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (shortNameForm(name)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  std::size_t i = 0;
  while (i < name.size()) {
    // An undecodable byte stands for U+FFFD, which is allowed.
    utf8::decoded d = utf8::decode(name, i);
    i += d.length;
    const char32_t c = d.code;
    if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  // Windows drops the spaces before a device name's extension: "CON .txt"
  // is the console.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !deviceName(base);
}

}  // namespace kestrova
