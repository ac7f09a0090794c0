/*
 * Fills a default options value from the build's settings and platform functions, turning the two
 * bare host names into https addresses ending in a slash.
 */
#include "core/options.h"

#include "links/settings.h"
#include "platform/platform.h"

namespace kestrova {

options::options()
    : verificationKey(settings::updaterKey),
      systemLanguage(platform::systemDefaultLangID),
      launcherVersion(settings::launcherVersion),
      websiteBase(std::string("https://") + settings::siteHost + "/"),
      cdnBase(std::string("https://") + settings::cdnHost + "/"),
      clock(std::chrono::system_clock::now) {}

}  // namespace kestrova
