// The optional forms of a publication: which compressed objects and deltas
// a patch gets, made on all cores, each decoded back before it may be named,
// and the bytes a player on the previous release then fetches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "history.h"
#include "language/error.h"

namespace kestrova::tool {

struct formSettings {
  bool compress = true;
  bool deltas = true;
  unsigned jobs = 1;
  // Called on the calling thread while the work runs: done, all, and the
  // path of a file being encoded.
  std::function<void(std::size_t, std::size_t, const std::string&)> progress;
};

// New form objects under hidden temporary names in the objects folder, until
// they are put in place; whatever is left is removed when this goes.
class newForms {
 public:
  newForms() = default;
  newForms(newForms&&) = default;
  newForms& operator=(newForms&&) = default;
  newForms(const newForms&) = delete;
  newForms& operator=(const newForms&) = delete;
  ~newForms();

  // Renames every object to objects/<sha256> (one already there with that
  // content is kept, one with other content fails).
  error putInPlace();

  std::size_t compressed = 0;  // files with a compressed form
  std::size_t deltas = 0;      // deltas in the catalog
  std::size_t made = 0;        // new objects among them

  struct pending {
    std::string temp;
    std::string target;
    std::string sha256;
  };
  std::vector<pending> objects;
};

// Adds the forms to the entries of `catalog`, whose file content is at
// `sources` (one per entry, in order): a compressed form when it is at
// least 5 % smaller than the file, a delta from each kept release's version
// of the same path when smaller than the file's best other form. Forms of
// the same content that a kept catalog names are taken over when their
// objects are in the store. `objects` is the store.
result<newForms> addForms(updateManifest& catalog, const std::vector<std::string>& sources,
                          const std::vector<keptRelease>& kept, const std::string& objects,
                          const formSettings& settings);

// What a player on `previous` fetches to reach `catalog`, as the launcher
// chooses forms, against the whole changed files.
struct fetchEstimate {
  std::size_t changedFiles = 0;
  std::int64_t wholeBytes = 0;
  std::int64_t fetchedBytes = 0;
};
fetchEstimate estimateFetch(const updateManifest& catalog, const updateManifest& previous);

}  // namespace kestrova::tool
