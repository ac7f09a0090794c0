// The forms a content object is fetched in. Beside the whole object, the
// catalog may list a compressed form and deltas against earlier versions of
// the file; each is an object of its own in the same store, named by its
// own SHA-256. The best form that applies is tried first: a delta whose
// base is the file installed now, then the compressed form, then the whole
// object. A form that fails in any way (not served, wrong size or digest,
// undecodable, a window over the limit, decoded to other bytes) is dropped
// and the next one tried; only the whole object's failure fails the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/options.h"
#include "language/context.h"
#include "language/error.h"
#include "update/download.h"
#include "update/plan.h"

namespace kestrova {

class flushQueue;
class partialStore;

struct fetchForm {
  enum class kind { delta, compressed, whole };
  kind type = kind::whole;
  // The object fetched and its size.
  std::string digest;
  std::int64_t size = 0;
  // A delta's: the SHA-256 its base must have, and the catalog path of the
  // installed file that had it when the folder was scanned.
  std::string base;
  std::string basePath;
};

// Records the forms of a catalog entry that the plan fetches (first entry
// with a content wins for its compressed form; deltas are gathered).
void noteForms(installPlan& plan, const updateFile& entry);

// The forms to try for the content of plan.Changes[first], best first, the
// whole object last. A delta is a candidate when its base is the installed
// content (Before) of a change that gets this content, and neither file is
// larger than deltaFileLimit. `kept` is the size of what the partial store
// holds of the whole object (-1: nothing): a complete one is used as it is.
std::vector<fetchForm> formsToTry(const installPlan& plan, std::size_t first, std::int64_t kept = -1);

// Every form object `plan` may fetch, with its size, added to `objects`:
// the partial store keeps what earlier tries got of them.
void addFormObjects(const installPlan& plan, std::map<std::string, std::int64_t>& objects);

// Reads the installed file `path` below `root` with ordinary reads, hashing
// the same bytes: its content when its SHA-256 is `digest` and it holds at
// most `limit` bytes, an error otherwise.
result<std::string> readBase(const context& ctx, const std::string& root, const std::string& path,
                             const std::string& digest, std::int64_t limit);

// What a content fetch tells its caller besides the bytes: the bytes still
// to fetch change by `delta` when a form is dropped for the next one.
using plannedBytes = std::function<void(std::int64_t delta)>;

// Fetches the content of `change` in the forms `forms` lists, in order,
// and leaves the verified content at `name` in the held folder
// `destination` (not yet flushed), as downloadObject does for the whole
// object. A form's object goes through
// the partial store and resumes as the whole object does; it is verified
// by its own size and digest before it is decoded, and the decoded file by
// the change's. A delta's base is hashed before its object is fetched and
// read into memory (and verified again) only to decode it. One form is
// decoded at a time in the process. Only cancellation stops the fall-back.
error fetchContent(const context& ctx, downloadRoute& route, const std::string& updateBase, const std::string& root,
                   partialStore& store, const platform::folder& destination, const std::string& name,
                   const byteReport& onBytes, const plannedBytes& onPlanned, const fileChange& change,
                   const std::vector<fetchForm>& forms, const options& opts, handOffBuffers* buffers = nullptr,
                   flushQueue* parts = nullptr);

}  // namespace kestrova
