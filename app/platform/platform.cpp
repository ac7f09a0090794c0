// The parts of the platform interface that are the same everywhere, built
// on the primitives each implementation provides.
#include "platform/platform.h"

#include <chrono>
#include <mutex>
#include <random>

#include "text/paths.h"

namespace kestrova::platform {
namespace {

std::uint64_t randomNumber() {
  static std::mutex m;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ((static_cast<std::uint64_t>(device()) << 32) ^ device()) ^ now;
  }()};
  std::lock_guard lock(m);
  return engine();
}

// A new name in `folder`: prefix and ten random digits.
std::string randomName(const std::string& folder, const std::string& prefix) {
  return appendName(folder, prefix + std::to_string(randomNumber() % 10000000000ull));
}

constexpr int nameAttempts = 10000;

}  // namespace

result<fileIdentity> folderIdentity(const std::string& path) { return fileIdentityOf(path); }

error probeExclusive(const std::string& path) {
  result<file> r = openExclusive(path);
  if (r.err) return r.err;
  return r.value.close();
}

result<tempFile> createTemp(const std::string& folder, const std::string& prefix) {
  error taken;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    std::string path = randomName(folder, prefix);
    result<file> r = createExclusive(path);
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
    error e = makeDir(path, 0700);
    if (!e) return {path, {}};
    if (!isAlreadyExists(e)) return {{}, e};
    taken = e;
  }
  return {{}, taken};
}

}  // namespace kestrova::platform
