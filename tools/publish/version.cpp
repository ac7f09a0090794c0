// The version text: the launcher version the tool was built with and the
// commit it was built from.
#include "kestrova_commit.h"
#include "links/settings.h"
#include "options.h"
#include "text/unicode.h"

namespace kestrova::tool {

std::string versionText() {
  return std::string("kestrova (Kestrova Duskmoore operators' tool) ") +
         std::string(trimSpace(settings::launcherVersion)) + "\ncommit " KESTROVA_TOOL_COMMIT "\n";
}

}  // namespace kestrova::tool
