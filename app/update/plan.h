// The install plan: the list of file operations that brings a client folder
// to the state one signed catalog describes. Written once as the
// transaction's journal (plan.json) and read back to undo an interrupted run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"

namespace kestrova {

// One operation on one managed file. Before empty: create; After empty:
// remove; both set: replace. Never both empty, never equal.
struct fileChange {
  std::string Path;
  std::string Before;
  std::string After;
  std::int64_t Size = 0;
  friend bool operator==(const fileChange&, const fileChange&) = default;
};

// The optional forms the catalog lists for one content (catalog.h).
struct contentForms {
  std::optional<objectForm> Compressed;
  std::vector<deltaForm> Deltas;
};

// The plan, and once written the journal. Position in Changes numbers the
// staged file; apply runs in this order and rollback in reverse.
struct installPlan {
  std::string Envelope;  // the signed catalog exactly as received
  std::vector<fileChange> Changes;
  // Not part of the journal: the forms of each new content by its SHA-256,
  // as the scan found them in the catalog (none in a journal read back).
  std::map<std::string, contentForms> Forms;
};

// The journal file inside a transaction folder and its read limit.
inline constexpr const char* planFileName = "plan.json";
inline constexpr std::int64_t planLimit = 8388608;
// A journal never holds more changes than a catalog can ask for.
inline constexpr std::size_t maxPlanChanges = 528;

// Compact JSON: {"envelope":"<base64>","changes":[{"path":..,"before":..,"after":..,"size":..}]}
std::string encodePlan(const installPlan& plan);
// Reads a journal with the common JSON reader rules.
result<installPlan> decodePlan(std::string_view document);

struct planScan {
  installPlan plan;
  updateProgress progress;  // the "scan" snapshot at the end of the scan
};

// Hashes every catalog file below root (on the pool `opts.hashPool`
// chooses) and lists the changes. Changes nothing on disk.
result<planScan> buildPlan(const context& ctx, const std::string& root, std::string_view envelope,
                           const progressCallback& progress, const updateManifest& manifest, const options& opts);

// Verifies the embedded catalog again and proves that every change agrees
// with it. In recovery mode the catalog profile follows the journal rather
// than the current system language. Returns the decoded catalog.
result<updateManifest> validatePlan(std::string_view envelope, const std::vector<fileChange>& changes,
                                    bool recovery, const options& opts);

}  // namespace kestrova
