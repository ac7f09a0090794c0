// Managed paths and the lexical path helpers: an accepted catalog path is
// one file directly inside a managed folder, and walking up from any path
// ends at a fixed point (the folder-link check walks exactly this way).
#include "core/catalog.h"
#include "core/client_rules.h"
#include "text/paths.h"
#include "support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  if (validManagedPath(input)) {
    FUZZ_CHECK(input.size() <= 220);
    FUZZ_CHECK(input.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
    const std::size_t slash = input.find('/');
    FUZZ_CHECK(slash != std::string_view::npos && input.find('/', slash + 1) == std::string_view::npos);
    const std::string_view folder = input.substr(0, slash);
    FUZZ_CHECK(folder == "System-ru" || folder == "System-eu" || folder == "SysTextures" || folder == "Sounds");
    const std::string_view name = input.substr(slash + 1);
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
    for (const std::string root : {"/srv/client", "/home/игрок/Клиент"}) {
      const std::string target = full(root, input);
      FUZZ_CHECK(target == root + "/" + std::string(input));
      FUZZ_CHECK(parentDir(parentDir(target)) == root);
      FUZZ_CHECK(baseName(target) == name);
    }
  }

  const std::string clean = cleanPath(input);
  FUZZ_CHECK(cleanPath(clean) == clean);
  std::string at(input);
  std::size_t steps = 0;
  for (;;) {
    const std::string up = parentDir(at);
    if (up == at) break;
    at = up;
    FUZZ_CHECK(++steps <= input.size() + 2);
  }
  return 0;
}
