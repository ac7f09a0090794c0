// The verified catalog of a client folder: the exact signed envelope that
// the folder last matched, and the offline fallback that plays from it when
// the update server cannot be reached.
#pragma once

#include <string>

#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"

namespace kestrova {

// Stores `envelope` as the folder's verified catalog: a new temporary file in
// the state folder, written, flushed and closed, then renamed over the older
// one. Readers see the old or the new complete file, never a part.
error saveVerified(const std::string& root, const std::string& envelope);

// When `failure` is the server being unreachable (and the run was not
// cancelled), no update is pending and the folder matches its verified
// catalog: reports one "offline" progress record and returns the offline
// outcome (errOfflineReady, naming the failure). Otherwise returns `failure`.
error offlineReady(const context& ctx, const std::string& root, const error& failure,
                   const progressCallback& progress, const options& opts);

}  // namespace kestrova
