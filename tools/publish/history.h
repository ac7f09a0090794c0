// The catalogs of the last releases published into a site folder, kept in
// SITE_DIR/history (outside the served downloads/): the bases that deltas
// are made from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "language/error.h"

namespace kestrova::tool {

inline constexpr std::size_t defaultHistory = 3;

struct keptRelease {
  std::string file;  // where the signed catalog was read from
  updateManifest catalog;
};

// The last `count` releases published into `site`, newest first: the served
// catalog, then the kept ones, each signed with `keyText` and valid (one
// that is not is left out, with a line for `notes` in `language`).
result<std::vector<keptRelease>> keptReleases(const std::string& site, std::size_t count, const std::string& keyText,
                                              const std::string& language, std::vector<std::string>& notes);

// Keeps `envelope` as the newest release and removes all but the newest
// `count`; the same bytes as the newest kept one are not kept twice.
error keepRelease(const std::string& site, const std::string& envelope, std::size_t count);

}  // namespace kestrova::tool
