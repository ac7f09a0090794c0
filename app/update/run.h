// One complete update of a client folder: recovery of an interrupted
// transaction, the signed catalog, the scan, preparation, apply and commit,
// the final verification and the verified-catalog record.
#pragma once

#include <string>

#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"
#include "language/messages.h"

namespace kestrova {

// The failure of a run that rolled back what it had applied and closed the
// transaction: the same text as the localized error it stands for, and
// where the transaction's archive is (`restored`: every change undone, none
// kept as it was). Recognised with as<rolledBackError>.
class rolledBackError final : public updaterError {
 public:
  rolledBackError(const updaterError& localized, std::string archive, bool restored)
      : updaterError(localized), archive_(std::move(archive)), restored_(restored) {}
  const std::string& archive() const { return archive_; }
  bool restored() const { return restored_; }

 private:
  std::string archive_;
  bool restored_;
};

// `updateBase` ends in "/"; `executable` is L2.exe in System-ru or System-eu
// of the client root. Holds the folder lock for the whole run. The result is
// empty when the folder matches the newest catalog; otherwise it is
// recognisable as cancellation, as errOfflineReady, or it is the failure.
error updateClient(const context& ctx, const std::string& updateBase, const std::string& executable,
                   const options& opts, progressCallback progress = {});

}  // namespace kestrova
