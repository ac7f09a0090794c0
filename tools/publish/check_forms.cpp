// kestrova check's part for the optional forms: each object named once,
// decoded as a launcher decodes it.
#include <set>
#include <utility>

#include "core/folder.h"
#include "forms.h"
#include "text/paths.h"

namespace kestrova::tool {

// Walks the catalog once and collects problems instead of stopping at the first. `contentProblem`
// must return an empty string for a sound object, and `progress` may be an empty function.
formsChecked checkForms(const updateManifest& catalog, const std::string& folder,
                        const std::function<std::string(const std::string&, std::int64_t, const std::string&)>&
                            contentProblem,
                        const std::function<void(const std::string&)>& progress) {
  formsChecked out;
  const std::string objects = joinPath(folder, "objects");
  auto objectPath = [&](const std::string& sha256) { return joinPath(objects, sha256); };
  // Files with equal content share their forms, so a repeated pair is skipped. The file digest is
  // part of the key because one object named for two different contents has to be decoded against
  // each.
  std::set<std::pair<std::string, std::string>> seen;  // (form object, file digest)
  for (const updateFile& f : catalog.Files) {
    if (f.Compressed && seen.emplace(f.Compressed->SHA256, f.SHA256).second) {
      ++out.compressed;
      if (progress) progress(f.Path);
      const std::string what = "compressed object of " + f.Path + " (objects/" + f.Compressed->SHA256 + "): ";
      std::string problem = contentProblem(objectPath(f.Compressed->SHA256), f.Compressed->Size, f.Compressed->SHA256);
      // Decoding is tried only on bytes that match their record, so a damaged object is reported
      // once, for its real cause.
      if (problem.empty()) {
        problem = decodingProblem(objectPath(f.Compressed->SHA256), false, {}, f.Size, f.SHA256);
        // Counts attempts, including those that end in a problem.
        ++out.decoded;
      }
      if (!problem.empty()) out.problems.push_back(what + problem);
    }
    for (const deltaForm& d : f.Deltas) {
      // Skipping before the counter makes out.deltas a count of distinct pairs, not of listings.
      if (!seen.emplace(d.SHA256, f.SHA256).second) continue;
      ++out.deltas;
      if (progress) progress(f.Path);
      const std::string what = "delta of " + f.Path + " from " + d.Base + " (objects/" + d.SHA256 + "): ";
      std::string problem = contentProblem(objectPath(d.SHA256), d.Size, d.SHA256);
      if (problem.empty()) {
        // A base that is not in the store is no problem, since the delta merely cannot be tried
        // here; it is counted so the summary can say so.
        if (!regular(objectPath(d.Base))) {
          ++out.withoutBase;
        } else if (result<std::string> base = readVerified(objectPath(d.Base), deltaFileLimit, d.Base); base.err) {
          problem = "its base objects/" + d.Base + ": " + base.err.message();
        } else {
          problem = decodingProblem(objectPath(d.SHA256), true, base.value, f.Size, f.SHA256);
          ++out.decoded;
        }
      }
      if (!problem.empty()) out.problems.push_back(what + problem);
    }
  }
  return out;
}

}  // namespace kestrova::tool
