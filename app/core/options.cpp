#include "core/options.h"

#include "links/settings.h"
#include "platform/platform.h"

namespace kestrova {

options::options()
    : verificationKey(settings::updaterKey),
      systemLanguage(platform::systemDefaultLangID),
      launcherVersion(settings::launcherVersion) {}

}  // namespace kestrova
