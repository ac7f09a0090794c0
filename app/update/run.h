// One complete update of a client folder: recovery of an interrupted
// transaction, the signed catalog, the scan, preparation, apply and commit,
// the final verification and the verified-catalog record.
#pragma once

#include <string>

#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"

namespace kestrova {

// `updateBase` ends in "/"; `executable` is L2.exe in System-ru or System-eu
// of the client root. Holds the folder lock for the whole run. The result is
// empty when the folder matches the newest catalog; otherwise it is
// recognisable as cancellation, as errOfflineReady, or it is the failure.
error updateClient(const context& ctx, const std::string& updateBase, const std::string& executable,
                   const options& opts, progressCallback progress = {});

}  // namespace kestrova
