#include "executable.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>
#include <optional>
#include <tuple>

#include "language/format.h"

namespace kestrova::tool {
namespace {

constexpr std::uint16_t machineAmd64 = 0x8664;
constexpr std::uint16_t subsystemWindowsGui = 2;
constexpr std::uint16_t subsystemWindowsCui = 3;
constexpr std::uint16_t fileDll = 0x2000;
constexpr std::uint16_t optionalMagic32 = 0x10b;
constexpr std::uint16_t optionalMagic64 = 0x20b;
constexpr std::uint32_t resourceTypeVersion = 16;  // RT_VERSION
constexpr std::uint32_t resourceTypeData = 10;     // RT_RCDATA
// The deployment settings record of the launcher's resources.
constexpr std::uint32_t settingsRecordId = 102;
constexpr std::uint32_t fixedFileInfoSignature = 0xFEEF04BD;

// Little-endian reads that report running past the end instead of reading it.
class bytesView {
 public:
  explicit bytesView(std::string_view b) : b_(b) {}
  std::optional<std::uint32_t> u16(std::size_t at) const { return little(at, 2); }
  std::optional<std::uint32_t> u32(std::size_t at) const { return little(at, 4); }
  std::size_t size() const { return b_.size(); }

 private:
  // The `width` bytes at `at` as a little-endian number, when all are there.
  std::optional<std::uint32_t> little(std::size_t at, std::size_t width) const {
    // Subtracts from the size instead of adding to `at`, so a huge offset can't wrap around. With
    // 64 bytes and width 4, the last offset accepted is 60.
    if (b_.size() < width || at > b_.size() - width) return std::nullopt;
    const std::string_view field = b_.substr(at, width);
    std::uint32_t value = 0;
    // Goes from the last byte to the first: the bytes 64 86 become 0x86, then 0x8664.
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(field[i]);
    return value;
  }
  std::string_view b_;
};

// Where the "PE\0\0" signature starts, when `bytes` begin as a PE image.
std::optional<std::size_t> peSignatureAt(std::string_view bytes, const bytesView& v) {
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  auto peOffset = v.u32(0x3C);
  if (!peOffset || *peOffset > bytes.size() - 4 || bytes.substr(*peOffset, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  return *peOffset;
}

// Where the data directories start in the optional header at `optional`,
// after its fields for the image kind its `magic` names.
std::optional<std::size_t> dataDirectoriesAt(std::size_t optional, std::uint32_t magic) {
  if (magic == optionalMagic64) return optional + 112;
  if (magic == optionalMagic32) return optional + 96;
  return std::nullopt;
}

struct section {
  std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// The file offset of a relative virtual address, through the section table.
std::optional<std::size_t> fileOffset(const std::vector<section>& sections, std::uint32_t rva) {
  for (const section& s : sections) {
    const std::uint32_t span = std::max(s.virtualSize, s.rawSize);
    // The first test keeps the unsigned subtraction from wrapping. An address beyond rawSize
    // exists only in memory and has no bytes in the file, so it isn't matched. With virtualAddress
    // 0x3000 and rawOffset 0x1E00, rva 0x3010 gives 0x1E10.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < span && rva - s.virtualAddress < s.rawSize) {
      return static_cast<std::size_t>(s.rawOffset) + (rva - s.virtualAddress);
    }
  }
  return std::nullopt;
}

// The first entry of a resource directory whose id is `id` (any entry when
// `id` is empty): its offset within the resource section and whether it is
// another directory.
std::optional<std::pair<std::uint32_t, bool>> resourceEntry(const bytesView& v, std::size_t base, std::uint32_t dir,
                                                            std::optional<std::uint32_t> id) {
  // A directory has a 16-byte header whose last two fields count the named entries and the
  // numbered ones; entries of 8 bytes follow, named ones first.
  auto named = v.u16(base + dir + 12);
  auto ids = v.u16(base + dir + 14);
  if (!named || !ids) return std::nullopt;
  const std::uint32_t count = *named + *ids;
  // The cap of 4096 limits the work a damaged count can cause.
  for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
    const std::size_t entry = base + dir + 16 + static_cast<std::size_t>(i) * 8;
    auto name = v.u32(entry);
    auto target = v.u32(entry + 4);
    if (!name || !target) return std::nullopt;
    if (id && (*name & 0x80000000U) == 0 && *name != *id) continue;
    // The top bit marks an entry identified by a string, which can't match a numeric id.
    if (id && (*name & 0x80000000U) != 0) continue;
    // In the target, the top bit means a subdirectory; the other 31 bits are an offset from the
    // start of the resource section.
    return std::make_pair(*target & 0x7FFFFFFFU, (*target & 0x80000000U) != 0);
  }
  return std::nullopt;
}

// The bytes of the first resource of `type` (with the name `id`, or any),
// in any language, if there is one.
std::optional<std::string_view> resourceBytes(std::string_view bytes, const bytesView& v,
                                              const std::vector<section>& sections, std::uint32_t resourceRva,
                                              std::uint32_t type, std::optional<std::uint32_t> id) {
  auto start = fileOffset(sections, resourceRva);
  if (!start) return std::nullopt;
  // Type, name and language: three levels of directories down to the data entry.
  auto entry = resourceEntry(v, *start, 0, type);
  if (!entry) return std::nullopt;
  auto [at, directory] = *entry;
  for (int depth = 0; directory && depth < 2; ++depth) {
    auto next = resourceEntry(v, *start, at, depth == 0 ? id : std::nullopt);
    if (!next) return std::nullopt;
    std::tie(at, directory) = *next;
  }
  if (directory) return std::nullopt;
  auto dataRva = v.u32(*start + at);
  auto dataSize = v.u32(*start + at + 4);
  if (!dataRva || !dataSize) return std::nullopt;
  auto data = fileOffset(sections, *dataRva);
  if (!data || *data > bytes.size() || bytes.size() - *data < *dataSize) return std::nullopt;
  return bytes.substr(*data, *dataSize);
}

// VS_FIXEDFILEINFO's file version from the RT_VERSION resource, if any.
std::string versionBlock(std::string_view bytes, const bytesView& v, const std::vector<section>& sections,
                         std::uint32_t resourceRva) {
  auto found = resourceBytes(bytes, v, sections, resourceRva, resourceTypeVersion, std::nullopt);
  if (!found) return {};
  const bytesView info(*found);
  // VS_VERSIONINFO: three 16-bit fields, the key L"VS_VERSION_INFO", then
  // VS_FIXEDFILEINFO on a 32-bit boundary.
  for (std::size_t off = 6; off + 16 <= std::min<std::size_t>(info.size(), 96); off += 2) {
    auto signature = info.u32(off);
    if (!signature) return {};
    if (*signature != fixedFileInfoSignature) continue;
    auto ms = info.u32(off + 8);
    auto ls = info.u32(off + 12);
    if (!ms || !ls) return {};
    return formatf("%d.%d.%d.%d", static_cast<long long>(*ms >> 16), static_cast<long long>(*ms & 0xFFFF),
                   static_cast<long long>(*ls >> 16), static_cast<long long>(*ls & 0xFFFF));
  }
  return {};
}

}  // namespace

result<windowsExecutable> readWindowsExecutable(std::string_view bytes) {
  const bytesView v(bytes);
  const error notPE = newError("not a Windows program (no PE image)");
  auto peOffset = peSignatureAt(bytes, v);
  if (!peOffset) return {{}, notPE};
  const std::size_t coff = *peOffset + 4;
  auto machine = v.u16(coff);
  auto sectionCount = v.u16(coff + 2);
  auto optionalSize = v.u16(coff + 16);
  auto characteristics = v.u16(coff + 18);
  const std::size_t optional = coff + 20;
  auto magic = v.u16(optional);
  auto subsystem = v.u16(optional + 68);
  if (!machine || !sectionCount || !optionalSize || !characteristics || !magic || !subsystem) return {{}, notPE};
  windowsExecutable out;
  out.machine = static_cast<std::uint16_t>(*machine);
  out.subsystem = static_cast<std::uint16_t>(*subsystem);
  out.library = (*characteristics & fileDll) != 0;

  // The resource table's entry among the data directories.
  auto directoriesAt = dataDirectoriesAt(optional, *magic);
  if (!directoriesAt) return {{}, notPE};
  const std::size_t directories = *directoriesAt;
  auto directoryCount = v.u32(directories - 4);
  std::vector<section> sections;
  const std::size_t table = optional + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount && i < 96; ++i) {
    const std::size_t s = table + static_cast<std::size_t>(i) * 40;
    auto vsize = v.u32(s + 8), va = v.u32(s + 12), rsize = v.u32(s + 16), roff = v.u32(s + 20);
    if (!vsize || !va || !rsize || !roff) return {{}, notPE};
    if (*roff > bytes.size() || bytes.size() - *roff < *rsize) return {{}, notPE};
    sections.push_back({*va, *vsize, *rsize, *roff});
  }
  if (directoryCount && *directoryCount > 2) {
    auto resourceRva = v.u32(directories + 2 * 8);
    if (resourceRva && *resourceRva != 0) {
      out.fileVersion = versionBlock(bytes, v, sections, *resourceRva);
      if (auto record = resourceBytes(bytes, v, sections, *resourceRva, resourceTypeData, settingsRecordId)) {
        out.settingsRecord = std::string(*record);
      }
    }
  }
  return {out, {}};
}

result<buildSettings> parseBuildSettings(std::string_view record) {
  constexpr std::string_view head = "kestrova-launcher-settings-v1";
  std::map<std::string, std::string, std::less<>> values;
  bool first = true;
  while (!record.empty()) {
    const std::size_t end = std::min(record.find('\n'), record.size());
    std::string_view line = record.substr(0, end);
    record.remove_prefix(std::min(end + 1, record.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != head) return {{}, newError("the settings record is not one this tool reads")};
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {{}, newError("the settings record has a line without \"=\"")};
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  buildSettings out;
  for (auto [name, field] : {std::pair{"site_host", &out.siteHost}, std::pair{"cdn_host", &out.cdnHost},
                             std::pair{"client_page", &out.clientPage}, std::pair{"updater_key", &out.updaterKey}}) {
    auto found = values.find(name);
    if (found == values.end()) return {{}, newError(std::string("the settings record lacks ") + name)};
    *field = found->second;
  }
  out.localTestBuild = values["local_test_build"] == "yes";
  return {out, {}};
}

namespace {

// Where a PE image keeps what a signer changes: its checksum field, its
// certificate table entry, and the table itself (a file offset and size).
struct signatureFields {
  std::size_t checksum = 0;
  std::size_t entry = 0;
  std::uint32_t tableOffset = 0;
  std::uint32_t tableSize = 0;
};

std::optional<signatureFields> signatureFieldsOf(std::string_view bytes) {
  const bytesView v(bytes);
  auto peOffset = peSignatureAt(bytes, v);
  if (!peOffset) return std::nullopt;
  const std::size_t optional = *peOffset + 24;
  auto magic = v.u16(optional);
  if (!magic) return std::nullopt;
  auto directoriesAt = dataDirectoriesAt(optional, *magic);
  if (!directoriesAt) return std::nullopt;
  const std::size_t directories = *directoriesAt;
  constexpr std::size_t securityDirectory = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
  auto count = v.u32(directories - 4);
  signatureFields f;
  f.checksum = optional + 64;
  f.entry = directories + securityDirectory * 8;
  if (!count || *count <= securityDirectory) return f;
  auto offset = v.u32(f.entry);
  auto size = v.u32(f.entry + 4);
  if (!offset || !size) return std::nullopt;
  f.tableOffset = *offset;
  f.tableSize = *size;
  return f;
}

// The image without its signature: cut before the certificate table, the
// checksum and the table's entry zeroed. Nothing when the bytes are no PE
// image, or the table is anywhere but at the end.
std::optional<std::string> unsignedForm(std::string_view bytes) {
  std::optional<signatureFields> f = signatureFieldsOf(bytes);
  if (!f) return std::nullopt;
  std::string out(bytes);
  if (f->tableSize != 0) {
    if (f->tableOffset > bytes.size() || bytes.size() - f->tableOffset != f->tableSize) return std::nullopt;
    out.resize(f->tableOffset);
  }
  for (std::size_t at : {f->checksum, f->entry}) {
    const std::size_t width = at == f->entry ? 8 : 4;
    if (at + width > out.size()) return std::nullopt;
    out.replace(at, width, width, '\0');
  }
  return out;
}

}  // namespace

bool sameBuildUnsigned(std::string_view a, std::string_view b) {
  std::optional<std::string> x = unsignedForm(a);
  std::optional<std::string> y = unsignedForm(b);
  if (!x || !y) return false;
  if (x->size() > y->size()) std::swap(x, y);
  // The longer may have the signer's padding to 8 bytes, zeros only.
  if (y->size() - x->size() >= 8 || y->compare(0, x->size(), *x) != 0) return false;
  return std::all_of(y->begin() + static_cast<std::ptrdiff_t>(x->size()), y->end(), [](char c) { return c == '\0'; });
}

bool hasAuthenticodeSignature(std::string_view bytes) {
  std::optional<signatureFields> f = signatureFieldsOf(bytes);
  return f && f->tableSize != 0;
}

// The order matters for the message: machine, kind and subsystem are judged before the version, so
// a wrong sort of program is named as such.
error checkLauncherBuild(std::string_view bytes, const std::string& version) {
  result<windowsExecutable> exe = readWindowsExecutable(bytes);
  if (exe.err) return newError("not a launcher build: " + exe.err.message());
  if (exe.value.machine != machineAmd64) {
    char text[96];
    std::snprintf(text, sizeof text, "not a launcher build: a program for machine type 0x%04X, launchers need x64 (0x8664)",
                  static_cast<unsigned>(exe.value.machine));
    return newError(text);
  }
  if (exe.value.library) return newError("not a launcher build: a DLL, not a program");
  if (exe.value.subsystem != subsystemWindowsGui) {
    return newError(exe.value.subsystem == subsystemWindowsCui
                        ? std::string("not a launcher build: a console program, launchers are GUI programs")
                        : formatf("not a launcher build: subsystem %d, launchers are GUI programs (2)",
                                  static_cast<long long>(exe.value.subsystem)));
  }
  if (exe.value.fileVersion.empty()) {
    return newError("the build has no version block: build it from this tree (KESTROVA_LAUNCHER_VERSION)");
  }
  if (exe.value.fileVersion != version) {
    return newError("the build's version block says " + exe.value.fileVersion + ", not " + version +
                    ": release it as " + exe.value.fileVersion + ", or build it with -DKESTROVA_LAUNCHER_VERSION=" +
                    version);
  }
  return {};
}

}  // namespace kestrova::tool
